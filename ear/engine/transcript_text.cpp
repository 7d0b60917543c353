/*
 * Turns generated token ids into the final transcript string. The ids' byte strings are joined,
 * and malformed UTF-8 is replaced by U+FFFD. Everything up to and including the first <asr_text>
 * marker is then cut, and Unicode white space is trimmed from both ends. Trimming maps code-point
 * positions back to byte offsets through utf16_text.
 */
#include <stdexcept>
#include <string_view>

#include "ear/engine/transcriber.h"
#include "ear/engine/utf16_text.h"

namespace pimlet::ear {
namespace {

constexpr std::string_view kMarker = "<asr_text>";
constexpr std::uint32_t kReplacement = 0xFFFD;

// Re-encodes every code point; a malformed sequence becomes one U+FFFD covering its lead byte and
// the continuation bytes read before the fault, and decoding goes on at the faulty byte.
std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    std::size_t need;
    std::uint32_t cp;
    // These bounds apply to the first continuation byte only and are narrowed per lead byte to
    // reject over-long forms, surrogates and code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0FU;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07U;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += utf8_from_code_point(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      const unsigned char c = s[i + k];
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
      cp = (cp << 6) | (c & 0x3FU);
    }
    // E2 82 41 stops at 41: one U+FFFD covers E2 82, then 41 is decoded as 'A'. A sequence cut off
    // at the end is replaced the same way.
    if (k <= need) {
      out += utf8_from_code_point(kReplacement);
      i += k;  // resume at the faulty byte
      continue;
    }
    out += utf8_from_code_point(cp);
    i += need + 1;
  }
  return out;
}

// The code points with the Unicode White_Space property.
bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string trim(std::string_view text) {
  Utf16Text wide;
  try {
    wide = utf16_text(text);
  } catch (const std::invalid_argument&) {
    // Rethrows with a transcript-specific message.
    throw std::invalid_argument("invalid transcript UTF-8");
  }
  const auto code_point = [&](std::size_t u) -> std::uint32_t {
    const char16_t c = wide.units[u];
    if (c >= 0xD800 && c <= 0xDBFF) return 0x10000 + ((c - 0xD800) << 10) + (wide.units[u + 1] - 0xDC00);
    return c;
  };
  std::size_t first = 0, last = wide.units.size();
  while (first < last && is_space(code_point(first))) ++first;
  while (last > first && is_space(code_point(last - 1))) --last;  // white space is never a surrogate pair
  // offsets maps unit indexes back to byte offsets; last may equal the unit count, whose entry is
  // the byte length.
  return std::string(text.substr(wide.offsets[first], wide.offsets[last] - wide.offsets[first]));
}

}  // namespace

std::string transcript_text(const std::vector<std::string>& id_bytes, std::span<const std::int32_t> tokens,
                            std::uint64_t token_budget) {
  if (tokens.size() > token_budget) throw std::length_error("token budget exceeded");
  std::string bytes;
  for (const std::int32_t id : tokens) {
    // Ids without a byte string are skipped.
    if (id >= 0 && static_cast<std::size_t>(id) < id_bytes.size()) bytes += id_bytes[static_cast<std::size_t>(id)];
  }
  std::string text = repair_utf8(bytes);
  // Without the marker, the whole text is kept.
  if (const std::size_t at = text.find(kMarker); at != std::string::npos) text.erase(0, at + kMarker.size());
  return trim(text);
}

}  // namespace pimlet::ear
