/*
 * Turns a request target into a page file path relative to the web root. page_file_path cuts off
 * the query, refuses targets with forbidden characters or a segment that
 * LoopbackTransport::safe_segment rejects, drops the leading '/', adds "index.html" for a folder
 * target, and only then checks the result with valid_utf8.
 */
#include "transport/page_path.h"

#include "transport/loopback_transport.h"

namespace pimlet::win {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    // The lead byte fixes the sequence length and may narrow the second byte's range; later bytes
    // must lie in 0x80..0xBF.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Continuation bytes, 0xC0 and 0xC1, and anything from 0xF5 up cannot start a sequence.
      return false;
    }
    // A sequence cut off by the end of the text fails, so a lone 0xE2 as the last byte is refused.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> page_file_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() != '/' || target.find_first_of("%\\:") != std::string_view::npos ||
      !LoopbackTransport::safe_segment(target)) {
    return std::nullopt;
  }
  std::string path(target.substr(1));
  // "/docs/" gives "docs/index.html", and "/" gives "index.html".
  if (target.back() == '/') path += "index.html";
  if (!valid_utf8(path)) return std::nullopt;
  return path;
}

}  // namespace pimlet::win
