#include "transport/session_token.h"

#include <gtest/gtest.h>

#include <set>

namespace pimlet::win {
namespace {

TEST(SessionToken, FortyEightLowerHexDigitsEachRun) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const auto token = make_session_token();
    ASSERT_EQ(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(SessionToken, SameToken) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const struct {
    std::string presented;
    bool same;
  } cases[] = {
      {token, true},
      {"1" + token.substr(1), false},
      {token.substr(0, 47) + "0", false},
      {token.substr(0, 47), false},
      {token + "0", false},
      {"", false},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_token(c.presented, token), c.same) << c.presented;
}

}  // namespace
}  // namespace pimlet::win
