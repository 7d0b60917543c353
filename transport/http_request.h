#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::win {

// Request line and headers together may take at most this many bytes.
inline constexpr std::size_t kHeaderLimit = 16384;
// Largest request body (a picture upload).
inline constexpr std::uint64_t kBodyLimit = 8388608;
// The optional white space around header values and list items (the carriage return is the line
// end that a bare "\n" line split leaves behind).
inline constexpr std::string_view kHttpBlanks = " \t\r";

struct HttpHeader {
  std::string name;        // A-Z lower-cased, nothing trimmed
  std::string_view value;  // spaces, tabs and carriage returns trimmed at both ends
};

// The head of one request; the views point into the bytes it was parsed from.
struct HttpRequest {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  std::vector<HttpHeader> headers;

  // The value of a header by its lower-case name, or null.
  const std::string_view* find(std::string_view name) const;
  // The value, empty when the header is missing.
  std::string_view value(std::string_view name) const;
};

// Length of the request line and headers before the first "\r\n\r\n", or npos while it has not
// arrived. Throws "HTTP header limit" once the head cannot fit in the limit any more.
std::size_t find_head_end(std::string_view unread);

// Parses the head. Throws "Malformed header" for a header line without ':' and "Duplicate header"
// for a name seen twice.
HttpRequest parse_head(std::string_view head);

enum class HttpRoute { game_api, picture_api, websocket, health, page_file };

// The outcome of the checks made before any body is read.
struct RequestCheck {
  int status = 0;  // 0: go on; otherwise the refusal to send with `body` and `content_type`
  std::string_view body;
  std::string_view content_type;
  std::uint64_t content_length = 0;
  HttpRoute route = HttpRoute::page_file;
};

// Route, content length, protocol version, the exact Host (against DNS rebinding), methods and
// bodies per route, and the picture API's same-origin rule for changes.
RequestCheck check_request(const HttpRequest& request, std::string_view host_text);

// True when an Origin header names this server: exactly "http://" followed by the Host text, byte for
// byte (no case folding, no default port, no trailing slash).
bool origin_matches_host(std::string_view origin, std::string_view host_text);

}  // namespace pimlet::win
