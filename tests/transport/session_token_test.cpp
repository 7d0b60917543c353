#include "transport/session_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transport/page_tickets.h"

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

TEST(SessionToken, CookieValue) {
  const struct {
    const char* header;
    std::optional<std::string> value;
  } cases[] = {
      {"pimlet_run_80=abc", "abc"},          {"a=1; pimlet_run_80=abc; b=2", "abc"},
      {"a=1;pimlet_run_80=abc", "abc"},      {"pimlet_run_80=", ""},
      {"pimlet_run_8080=abc", std::nullopt}, {"xpimlet_run_80=abc", std::nullopt},
      {"pimlet_run_80", std::nullopt},       {"", std::nullopt},
      {"a=pimlet_run_80=abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = cookie_value(c.header, run_cookie_name(80));
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value) << c.header;
  }
}

// A ticket opens one page, once, within its minute; a full list gives way oldest first.
TEST(PageTickets, OneUseWithinTheirLife) {
  PageTickets tickets;
  const std::string first = tickets.issue(0);
  const std::string second = tickets.issue(0);
  EXPECT_EQ(first.size(), 48u);
  EXPECT_NE(first, second);
  EXPECT_FALSE(tickets.redeem(std::string(48, '0'), 1));
  EXPECT_FALSE(tickets.redeem(first.substr(1), 1));
  EXPECT_TRUE(tickets.redeem(first, PageTickets::kLifeMs - 1));
  EXPECT_FALSE(tickets.redeem(first, PageTickets::kLifeMs - 1)) << "used";
  EXPECT_FALSE(tickets.redeem(second, PageTickets::kLifeMs)) << "expired";

  std::vector<std::string> issued;
  for (std::size_t i = 0; i <= PageTickets::kLimit; ++i) issued.push_back(tickets.issue(100));
  EXPECT_FALSE(tickets.redeem(issued.front(), 101)) << "given way";
  for (std::size_t i = 1; i < issued.size(); ++i) EXPECT_TRUE(tickets.redeem(issued[i], 101)) << i;
}

}  // namespace
}  // namespace pimlet::win
