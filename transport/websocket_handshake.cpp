/*
 * Checks a browser's WebSocket upgrade request and builds the pieces of the server's reply: the
 * accept value derived from the client key, and a random session name. The upgrade path calls
 * valid_handshake before websocket_accept, so the key is already known to have base64 form when it
 * is hashed.
 */
#include "transport/websocket_handshake.h"

#include <random>
#include <stdexcept>

#include "platform/sha1.h"
#include "text/ascii_text.h"
#include "transport/base64.h"
#include "transport/http_request.h"

namespace pimlet::win {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Only text is lowered, so lower_word must already be lower case: "Upgrade" matches "upgrade", but
// a lower_word containing capitals never matches anything.
bool equals_lowered(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// Walks the comma-separated list item by item. For "keep-alive, Upgrade", the first item fails,
// the prefix through the comma is dropped, and " Upgrade" trimmed matches. substr(0, npos) yields
// the whole remainder, so the last item is tested before the npos return.
bool lists_upgrade(std::string_view connection) {
  for (;;) {
    const std::size_t comma = connection.find(',');
    if (equals_lowered(trim_ascii(connection.substr(0, comma), kHttpBlanks), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    connection.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string websocket_accept(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kGuid.size());
  input.append(key);
  input.append(kGuid);
  const auto digest = platform::sha1(input);
  // A missing digest is reported by throwing, so no accept line is ever built from an empty value.
  if (!digest) throw std::runtime_error("Preview digest failed");
  return base64(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

bool valid_handshake(const HttpRequest& request) {
  const std::string_view key = request.value("sec-websocket-key");
  // 24 base64 characters ending in "==" decode to exactly 16 bytes. The alphabet test rejects any
  // character outside base64 and '='.
  return equals_lowered(request.value("upgrade"), "websocket") && lists_upgrade(request.value("connection")) &&
         request.value("sec-websocket-version") == "13" && key.size() == 24 && key.ends_with("==") &&
         key.find_first_not_of(kKeyAlphabet) == std::string_view::npos;
}

std::string preview_session_id() {
  std::random_device device;
  std::uint64_t value = 0;
  // Each draw is masked to 16 bits and shifted in, so four draws fill all 64 bits.
  for (int i = 0; i < 4; ++i) value = value << 16 | (device() & 0xFFFFu);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "preview-";
  // Shifts run 60, 56, …, 0: sixteen nibbles, most significant first. A value of 0x1 gives
  // "preview-0000000000000001".
  for (int shift = 60; shift >= 0; shift -= 4) id.push_back(kDigits[(value >> shift) & 0x0F]);
  return id;
}

}  // namespace pimlet::win
