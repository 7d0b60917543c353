/*
 * Converts between UTF-8 and code points for the transcript code. utf16_text strictly decodes
 * UTF-8 into UTF-16 units, recording a byte offset for each unit, and throws on any malformed
 * input. utf8_from_code_point encodes a single code point. is_valid_utf8 is utf16_text with its
 * exception turned into false.
 */
#include "ear/engine/utf16_text.h"

#include <stdexcept>

namespace pimlet::ear {

Utf16Text utf16_text(std::string_view utf8) {
  Utf16Text out;
  // Only a view is kept, so the caller's bytes must outlive the result.
  out.utf8 = utf8;
  out.units.reserve(utf8.size());
  out.offsets.reserve(utf8.size() + 1);
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    std::uint32_t cp;
    std::size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1FU;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0FU;
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07U;
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      throw std::invalid_argument("invalid UTF-8");
    }
    // Written as a subtraction so i + extra cannot overflow; since i < n, n - i - 1 cannot wrap.
    if (n - i - 1 < extra) throw std::invalid_argument("invalid UTF-8");
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char c = s[i + k];
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) throw std::invalid_argument("invalid UTF-8");
      cp = (cp << 6) | (c & 0x3FU);
    }
    const auto offset = static_cast<std::uint32_t>(i);
    // U+1F600 gives v = 0xF600 and the units D83D and DE00, both carrying the same byte offset.
    if (cp > 0xFFFF) {
      const std::uint32_t v = cp - 0x10000;
      out.units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      out.offsets.push_back(offset);
      out.offsets.push_back(offset);
    } else {
      out.units.push_back(static_cast<char16_t>(cp));
      out.offsets.push_back(offset);
    }
    i += extra + 1;
  }
  // The closing entry lets offsets[units.size()] stand for the end of the text.
  out.offsets.push_back(static_cast<std::uint32_t>(n));
  return out;
}

std::string utf8_from_code_point(std::uint32_t cp) {
  std::string out;
  // U+FFFD encodes as EF BF BD.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

bool is_valid_utf8(std::string_view utf8) {
  try {
    static_cast<void>(utf16_text(utf8));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace pimlet::ear
