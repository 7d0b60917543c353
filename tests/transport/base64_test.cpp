/*
 * Checks that base64_decode accepts only exact, padded, standard base64, and that base64 output
 * decodes back to the original bytes.
 */
#include "transport/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pimlet::win {
namespace {

TEST(Base64, StrictDecoding) {
  // Rejected cases include empty text, a length not divisible by 4, padding before data, spaces, a
  // newline, all padding and a '-'. They also include "TR==", where R (17) leaves the nonzero
  // leftover bits 0001 that "TQ==" (Q = 16) does not.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TQ==", "M"}, {"", std::nullopt}, {"TWF", std::nullopt},
      {"TQ=A", std::nullopt}, {"TR==", std::nullopt}, {"T Fu", std::nullopt}, {"TWFu\n", std::nullopt},
      {"====", std::nullopt}, {"TWE-", std::nullopt}};
  for (const auto& [text, bytes] : cases) {
    std::string out;
    EXPECT_EQ(base64_decode(text, out), bytes.has_value()) << text;
    if (bytes) {
      EXPECT_EQ(out, *bytes) << text;
    }
  }
}

TEST(Base64, RoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The lengths are 1, 38, 75, 112, 149, 186 and 223, which cover all three remainders modulo 3
  // and so every padding case.
  for (std::size_t length = 1; length <= bytes.size(); length += 37) {
    std::string out;
    ASSERT_TRUE(base64_decode(base64(bytes.substr(0, length)), out));
    EXPECT_EQ(out, bytes.substr(0, length));
  }
}

}  // namespace
}  // namespace pimlet::win
