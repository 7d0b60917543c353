// libFuzzer target: random bytes through the request parser and the checks that follow it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "transport/http_request.h"
#include "transport/loopback_transport.h"
#include "transport/mime_type.h"
#include "transport/page_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pimlet::win;
  const std::string_view unread(reinterpret_cast<const char*>(data), size);
  LoopbackTransport::safe_segment(unread);
  valid_utf8(unread);
  try {
    const std::size_t head_size = find_head_end(unread);
    if (head_size == std::string_view::npos) return 0;
    const HttpRequest request = parse_head(unread.substr(0, head_size));
    const RequestCheck check = check_request(request, "127.0.0.1:8791");
    if (check.status != 0) return 0;
    if (check.route == HttpRoute::page_file) {
      if (const auto path = page_file_path(request.target)) {
        // No accepted path climbs a level or holds what the checks refuse; containment in the web
        // root is checked again on the resolved path by the file opener.
        const std::string_view p(*path);
        if (p == ".." || p.starts_with("../") || p.find("/../") != std::string_view::npos || p.ends_with("/..") ||
            p.find_first_of("%\\:") != std::string_view::npos) {
          __builtin_trap();
        }
        mime_type(std::string_view(*path));
      }
    }
  } catch (const std::runtime_error&) {
    // "HTTP header limit", "Malformed header" and "Duplicate header" close the connection.
  }
  return 0;
}
