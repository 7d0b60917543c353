/*
 * Checks the WebSocket pieces on their own: the handshake's accept value and base64, the header
 * checks of an upgrade request, preview session ids, reading a client frame header with its
 * limits, unmasking, and writing the short server frame header. Most checks are tables of inputs
 * and expected results run in one loop; errors are caught by type and message.
 */
#include "transport/websocket_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "tests/support/websocket_client.h"
#include "transport/base64.h"
#include "transport/http_request.h"
#include "transport/websocket_handshake.h"

namespace pimlet::win {
namespace {

using namespace std::string_literals;
using test::client_frame;
using test::FrameShape;

// The accept value is always 28 characters, the base64 length for 20 bytes, and differs between
// the two keys.
TEST(WebSocketHandshake, AcceptValueAndBase64) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(websocket_accept("AQIDBAUGBwgJCgsMDQ4PEA=="), "C/0nmHhBztSRGR1CwL6Tf4ZjwpY=");
  EXPECT_EQ(websocket_accept("AQIDBAUGBwgJCgsMDQ4PEA==").size(), 28u);

  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0", 2), "AAA="},
  };
  // Rows cover each padding case: one leftover byte gives ==, two give =, and high and zero bytes
  // encode like any other.
  for (const auto& c : cases) EXPECT_EQ(base64(c.bytes), c.text) << c.bytes;
}

// Upgrade and Connection are compared without regard to case. Connection is a comma list whose
// items may carry spaces, tabs or a stray CR and must hold the whole token upgrade. The version
// must be 13 and the key 24 base64 characters ending in ==.
TEST(WebSocketHandshake, HeaderChecks) {
  const std::string good_key = "dGhlIHNhbXBsZSBub25jZQ==";
  const struct {
    std::string upgrade, connection, version, key;
    bool valid;
  } cases[] = {
      {"websocket", "Upgrade", "13", good_key, true},
      {"WebSocket", "upgrade", "13", good_key, true},
      {"WEBSOCKET", "keep-alive, Upgrade", "13", good_key, true},
      {"websocket", "keep-alive,\tUPGRADE\r", "13", good_key, true},
      {"websocket", "Upgrade, keep-alive", "13", good_key, true},
      {"websocket", "keep-alive", "13", good_key, false},
      {"websocket", "upgraded", "13", good_key, false},
      {"websocket", "", "13", good_key, false},
      {"", "Upgrade", "13", good_key, false},
      {"websockets", "Upgrade", "13", good_key, false},
      {"h2c", "Upgrade", "13", good_key, false},
      {"websocket", "Upgrade", "12", good_key, false},
      {"websocket", "Upgrade", "", good_key, false},
      {"websocket", "Upgrade", "13", "dGhlIHNhbXBsZSBub25jZQ=a", false},  // 24 characters, no "=="
      {"websocket", "Upgrade", "13", "dGhlIHNhbXBsZSBub25jZQ=", false},
      {"websocket", "Upgrade", "13", "dGhlIHNhbXBsZSBub25jZQ===", false},
      {"websocket", "Upgrade", "13", "dGhlIHNhbXBsZSBub25jZ-==", false},
      {"websocket", "Upgrade", "13", "dGhlIHNhbXBs ZSBub25jZ==", false},
      {"websocket", "Upgrade", "13", "", false},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.headers.push_back({"upgrade", c.upgrade});
    request.headers.push_back({"connection", c.connection});
    request.headers.push_back({"sec-websocket-version", c.version});
    request.headers.push_back({"sec-websocket-key", c.key});
    EXPECT_EQ(valid_handshake(request), c.valid)
        << c.upgrade << " | " << c.connection << " | " << c.version << " | " << c.key;
  }
  // A request with no headers at all is refused.
  EXPECT_FALSE(valid_handshake(HttpRequest{}));
}

// Ids are preview- followed by 16 lower-case hex digits, 24 characters in all, and 32 calls give
// 32 different ids.
TEST(WebSocketHandshake, SessionIdsAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::string id = preview_session_id();
    ASSERT_EQ(id.size(), 24u) << id;
    EXPECT_TRUE(id.starts_with("preview-")) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 32u);
}

// The header is 2 bytes, plus 2 or 8 for the longer length forms, plus the 4-byte mask: 6, 8 and
// 14 in the parsed rows. A length must use its shortest form, 65536 is the largest payload
// accepted, and a control frame may neither exceed 125 bytes nor be fragmented.
TEST(WebSocketFrames, ClientHeaders) {
  const std::string small(100, 's');
  const std::string limit(65536, 'l');
  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // empty: parsed
    std::size_t size;   // header size when parsed, 0 when more bytes are needed
    std::uint64_t length;
  } cases[] = {
      {"short text", client_frame(1, "hi"), "", 6, 2},
      {"empty close", client_frame(8, ""), "", 6, 0},
      {"16-bit length", client_frame(2, std::string(126, 'x')), "", 8, 126},
      {"64-bit length at the limit", client_frame(2, limit), "", 14, 65536},
      {"key not yet here", client_frame(1, "hi").substr(0, 5), "", 0, 0},
      {"16-bit length not yet here", client_frame(2, std::string(300, 'x')).substr(0, 3), "", 0, 0},
      {"64-bit length not yet here", client_frame(2, limit).substr(0, 9), "", 0, 0},
      {"unmasked", client_frame(1, "hi", {.mask = false}), "Invalid websocket frame", 0, 0},
      {"reserved bit", client_frame(1, "hi", {.reserved = 0x40}), "Invalid websocket frame", 0, 0},
      {"126 carrying 100", client_frame(1, small, {.length_form = 126}), "Noncanonical length", 0, 0},
      {"127 carrying 65,535", client_frame(2, std::string(65535, 'x'), {.length_form = 127}), "Noncanonical length", 0,
       0},
      {"65,537 bytes", client_frame(2, std::string(65537, 'x')), "Websocket message limit", 0, 0},
      {"2^63 bytes", client_frame(2, "", {.declared_length = 1ull << 63}), "Websocket message limit", 0, 0},
      {"ping of 126 bytes", client_frame(9, std::string(126, 'p')), "Websocket message limit", 0, 0},
      {"fragmented ping", client_frame(9, "p", {.fin = false}), "Websocket message limit", 0, 0},
      {"fragmented close", client_frame(8, "", {.fin = false}), "Websocket message limit", 0, 0},
  };
  // An error row must throw std::runtime_error with exactly that message; returning normally is
  // itself a failure.
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      try {
        read_client_header(c.bytes);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), c.error) << c.name;
      }
      continue;
    }
    const auto header = read_client_header(c.bytes);
    // Size 0 marks a prefix too short to hold the whole header, for which nullopt comes back
    // instead of an error.
    if (c.size == 0) {
      EXPECT_FALSE(header.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(header.has_value()) << c.name;
    EXPECT_EQ(header->size, c.size) << c.name;
    EXPECT_EQ(header->length, c.length) << c.name;
    EXPECT_TRUE(header->fin) << c.name;
  }
}

TEST(WebSocketFrames, UnmaskMatchesTheBytewiseRule) {
  const std::array<unsigned char, 4> key = {0x12, 0xA5, 0x00, 0xFF};
  // Sizes cover empty input, lengths just below, at and past 4, 8 and 16, and larger odd ones;
  // each result must equal a plain byte-by-byte XOR with key[i % 4].
  for (const std::size_t size : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 656, 1001}) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 37 + 11);
    std::string masked = plain;
    for (std::size_t i = 0; i < size; ++i) masked[i] = static_cast<char>(masked[i] ^ key[i % 4]);
    unmask(masked.data(), masked.size(), key);
    EXPECT_EQ(masked, plain) << size;
  }
  // The frame a client writes comes back whole through the header reader and unmask.
  const std::string payload = "woof woof, a masked bark";
  std::string frame = client_frame(1, payload);
  const auto header = read_client_header(frame);
  ASSERT_TRUE(header.has_value());
  // The payload starts header->size bytes into the frame and is unmasked in place with the key
  // read from the header.
  unmask(frame.data() + header->size, static_cast<std::size_t>(header->length), header->mask);
  EXPECT_EQ(frame.substr(header->size), payload);
}

// The first byte is the final bit plus the opcode (0x81 for text, 0x8a for pong). The second holds
// a length up to 125, while 126 to 65535 take 0x7e plus two bytes, high byte first. The mask bit
// is never set.
TEST(WebSocketFrames, ServerHeaders) {
  const struct {
    Opcode opcode;
    std::size_t size;
    std::string header;
  } cases[] = {
      {Opcode::text, 0, "\x81\x00"s},
      {Opcode::text, 125, "\x81\x7d"s},
      {Opcode::binary, 126, "\x82\x7e\x00\x7e"s},
      {Opcode::binary, 65535, "\x82\x7e\xff\xff"s},
      {Opcode::close, 0, "\x88\x00"s},
      {Opcode::pong, 10, "\x8a\x0a"s},
  };
  for (const auto& c : cases) {
    std::array<char, 4> out{};
    const std::size_t size = server_frame_header(c.opcode, c.size, out);
    EXPECT_EQ(std::string(out.data(), size), c.header) << c.size;
  }
  // A 65536-byte payload needs the 8-byte length form, 10 header bytes in all, which a 4-byte
  // output cannot hold; the call throws std::length_error instead.
  std::array<char, 4> out{};
  try {
    server_frame_header(Opcode::text, 65536, out);
    ADD_FAILURE() << "a 65,536-byte event was framed";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "Preview event limit");
  }
}

}  // namespace
}  // namespace pimlet::win
