/*
 * Test helpers for speech: the lowercase hex SHA-256 of a string, a clips folder holding one hello
 * clip with its one-entry JSON manifest, and a builder of reply events.
 */
#include "tests/support/speech_clips.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/sha256_context.h"
#include "tests/support/speech_fixtures.h"

namespace pimlet::test {

// Uses EXPECT rather than ASSERT, so a failing hash step marks the test failed yet still returns a
// string; each digest byte gives two hex digits, high nibble first, so 0xa7 becomes "a7".
std::string sha256_hex(const std::string& bytes) {
  auto context = platform::Sha256Context::create();
  platform::Sha256Digest digest{};
  EXPECT_TRUE(context->update(bytes.data(), bytes.size()));
  EXPECT_TRUE(context->finish(digest));
  std::string out;
  for (const unsigned char b : digest) {
    static const char kHex[] = "0123456789abcdef";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void write_hello_clip(const std::filesystem::path& base, std::size_t samples, const std::string& sha256) {
  const std::filesystem::path dir = base / "voices" / "pimlet";
  std::filesystem::create_directories(dir);
  // Two bytes per sample, so the default 5000 samples make a 10,000-byte file.
  const std::string bytes(samples * 2, '\x02');
  write_bytes(dir / "hello.pcm", bytes);
  // Hashing the very bytes just written makes an empty `sha256` give a matching manifest, while a
  // caller-given digest can be made to disagree.
  write_bytes(dir / "scripted.json", nlohmann::json::array({{{"engines", {"pocket-tts"}},
                                                             {"file", "hello.pcm"},
                                                             {"sha256", sha256.empty() ? sha256_hex(bytes) : sha256},
                                                             {"style", "happy"},
                                                             {"text", "Hello."}}})
                                         .dump());
}

ResponseItem response_item(std::uint32_t kind, std::uint64_t reply, std::uint64_t index, std::u16string text) {
  ResponseItem i;
  i.kind = kind;
  i.reply_id = reply;
  i.index = index;
  i.text = std::move(text);
  return i;
}

}  // namespace pimlet::test
