/*
 * Tests the Sha256 wrapper. A finish or a reset starts a fresh digest and zeroes byte_count, and
 * split or empty chunks give the same digest as one buffer. Two standard inputs must hash to their
 * expected digests, one object serving both. A hasher built without a platform context still
 * counts bytes, but it returns empty digests and reports itself unusable.
 */
#include "install/installer/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sha256_context.h"

namespace pimlet {
namespace {

// Expected hex digests for no input and for abc, as the cases below use them.
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, DigestsWhatWasFedSinceTheLastFinishOrReset) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // fed, then dropped by a reset or consumed by a finish
    bool finish_before;
    std::vector<std::string> chunks;
    const char* digest;
  };
  const Case cases[] = {
      {"nothing fed", {}, false, {}, kEmpty},
      {"abc at once", {}, false, {"abc"}, kAbc},
      {"abc by letters", {}, false, {"a", "b", "c"}, kAbc},
      {"empty chunks count for nothing", {}, false, {"", "abc", ""}, kAbc},
      {"after a finish", {"xyz"}, true, {"abc"}, kAbc},
      {"after a reset", {"xyz"}, false, {"abc"}, kAbc},
      {"reset with nothing fed", {}, false, {"abc"}, kAbc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256 hasher;
    for (const std::string& chunk : c.before) hasher.add(chunk.data(), chunk.size());
    // before is either consumed by a finish, which must return 64 hex characters, or dropped by
    // reset; either way byte_count is back to 0.
    if (c.finish_before) {
      EXPECT_EQ(hasher.finish_hex().size(), 64u);
    } else {
      hasher.reset();
    }
    EXPECT_EQ(hasher.byte_count(), 0u);
    std::uint64_t fed = 0;
    for (const std::string& chunk : c.chunks) {
      hasher.add(chunk.data(), chunk.size());
      fed += chunk.size();
    }
    // byte_count counts the bytes added since the last finish or reset, so empty chunks add 0.
    EXPECT_EQ(hasher.byte_count(), fed);
    EXPECT_EQ(hasher.finish_hex(), c.digest);
    EXPECT_EQ(hasher.byte_count(), 0u);
    EXPECT_TRUE(hasher.usable());
  }
}

TEST(Sha256, StandardVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Sha256 hasher;  // one object for all: each finish starts the next digest afresh
  for (const auto& c : cases) {
    hasher.add(c.input.data(), c.input.size());
    EXPECT_EQ(hasher.finish_hex(), c.digest);
  }
}

TEST(Sha256, WithoutAContextCountsBytesAndDigestsNothing) {
  // With an empty context, add only counts: finish returns an empty string and zeroes the count,
  // and reset does the same.
  Sha256 hasher(std::unique_ptr<platform::Sha256Context>{});
  hasher.add("abc", 3);
  EXPECT_EQ(hasher.byte_count(), 3u);
  EXPECT_EQ(hasher.finish_hex(), "");
  EXPECT_EQ(hasher.byte_count(), 0u);
  EXPECT_FALSE(hasher.usable());
  hasher.add("abc", 3);
  hasher.reset();
  EXPECT_EQ(hasher.byte_count(), 0u);
  EXPECT_EQ(hasher.finish_hex(), "");
}

}  // namespace
}  // namespace pimlet
