/*
 * Checks that sha1 returns a digest for each input, including an empty string, one with a zero
 * byte inside it and a million bytes. It also checks that the digest's lowercase hex form matches
 * the expected text.
 */
#include "platform/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace pimlet::platform {
namespace {

// Turns each byte into two digits, high nibble first, so the byte 0xa9 becomes "a9".
std::string hex(const Sha1Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : digest) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

TEST(Sha1, KnownDigests) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    const auto digest = sha1(c.input);
    // ASSERT stops this case before the digest is dereferenced. The message gives the input's
    // size, not the input, because the million-byte input would be too long to print.
    ASSERT_TRUE(digest.has_value()) << c.input.size();
    EXPECT_EQ(hex(*digest), c.digest) << c.input.size();
  }
}

}  // namespace
}  // namespace pimlet::platform
