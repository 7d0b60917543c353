/*
 * Shapes text for speech. A byte scanner recognises ASCII white space and a fixed set of UTF-8
 * space characters, and collapse_speech_whitespace uses it to trim the ends and fold inner runs
 * into one space. speech_normal_form and strip_speech_markdown each do one rewriting pass and then
 * end in that collapse. clip_key builds on the normal form, so texts that differ only in spacing,
 * or in "..." versus the ellipsis character, give the same key.
 */
#include "speech/speech_text.h"

namespace pimlet::pocket {
namespace {

// Byte length of the white space character starting at `at`, or 0.
std::size_t whitespace_length(std::string_view s, std::size_t at) {
  // Casting to unsigned char keeps the comparisons with 0xC2, 0xE2 and the rest correct whether
  // plain char is signed or not.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if ((b0 >= 9 && b0 <= 13) || b0 == 32) return 1;
  // Bytes from `at` to the end. The caller must pass at < s.size().
  const std::size_t left = s.size() - at;
  if (b0 == 0xC2 && left >= 2 && byte(at + 1) == 0xA0) return 2;  // U+00A0
  // Every remaining form is three bytes long, so a sequence cut off by the end of the text counts
  // as non-white.
  if (left < 3) return 0;
  const unsigned char b1 = byte(at + 1), b2 = byte(at + 2);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  // Reached only for a 0xE2 lead whose second byte is not 0x80.
  if (b0 == 0xE2) return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  if (b0 == 0xEF) return b1 == 0xBB && b2 == 0xBF ? 3 : 0;  // U+FEFF
  return 0;
}

constexpr std::string_view kFence = "```";

}  // namespace

std::string collapse_speech_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t w = whitespace_length(text, i); w > 0) {
      // A gap is recorded only once something has been written, so leading white space is dropped.
      // A trailing run leaves gap set but nothing follows it, so it is dropped too. For example, "
      // a \xC2\xA0 b " becomes "a b".
      gap = !out.empty();
      i += w;
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(text[i++]);
  }
  return out;
}

std::string speech_normal_form(std::string_view text) {
  std::string dotted;
  dotted.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Runs are matched left to right in threes, so "......" becomes two ellipses and "...."
    // becomes an ellipsis and a dot.
    if (text.substr(i, 3) == "...") {
      dotted += "\xE2\x80\xA6";
      i += 3;
    } else {
      dotted.push_back(text[i++]);
    }
  }
  return collapse_speech_whitespace(dotted);
}

std::string clip_key(std::string_view text, std::string_view mood) {
  std::string key(mood);
  key.push_back('\n');
  key += speech_normal_form(text);
  return key;
}

std::string strip_speech_markdown(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A fence opens only when at least three bytes follow it. The whole block up to its closing
    // fence is then skipped, so "a ```x``` b" becomes "a b". An unclosed fence falls through, and
    // the filter below removes its backticks one by one.
    if (text.substr(i, 3) == kFence && text.size() - (i + 3) >= 3) {
      const std::size_t close = text.find(kFence, i + 3);
      if (close != std::string_view::npos) {
        i = close + 3;
        continue;
      }
    }
    const char c = text[i++];
    // Marks are removed anywhere, even inside words, so "snake_case" is spoken as "snakecase".
    if (c == '#' || c == '*' || c == '>' || c == '_' || c == '`') continue;
    kept.push_back(c);
  }
  return collapse_speech_whitespace(kept);
}

}  // namespace pimlet::pocket
