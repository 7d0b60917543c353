/*
 * Encodes bytes as standard padded base64 and decodes it back strictly, rejecting any text the
 * encoder would not have produced.
 */
#include "transport/base64.h"

namespace pimlet::win {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Every started group of three bytes yields four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&bytes](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    text.push_back(kAlphabet[group >> 18]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One leftover byte gives two characters and "=="; two give three characters and "=". For the
    // single byte 'M' the group is 0x4D0000, giving "TQ==".
    const unsigned group = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0u);
    text.push_back(kAlphabet[group >> 18]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(left == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

bool base64_decode(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only trailing '=' is set aside here; an '=' anywhere earlier, including a third one at the
  // end, fails the character check below.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::size_t data = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const int v = value(text[i]);
    if (v < 0) return false;
    group = (group << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Each character adds six bits and a byte is emitted once eight are held, so after the last
    // character zero, two or four bits remain unused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xff));
    }
  }
  // The bits left over after the last whole byte must be zero, so each byte string has one text.
  if ((group & ((1u << bits) - 1)) != 0) return false;
  bytes = std::move(out);
  return true;
}

}  // namespace pimlet::win
