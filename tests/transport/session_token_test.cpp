/*
 * Checks the token and ticket helpers. make_session_token gives 48 lower-case hex digits that
 * differ per call. same_token accepts only an exact match. cookie_value finds one named cookie in
 * a Cookie header. PageTickets issues one-use tickets that expire or give way when full, and calls
 * each holder's callback once.
 */
#include "transport/session_token.h"

#include <gtest/gtest.h>

#include <limits>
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
  // Sixteen tokens from sixteen calls must all differ; a repeat would leave the set smaller.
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
  // A change of one character, of length or of letter case fails, as does the empty string, so the
  // comparison is exact and case-sensitive.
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
    // A cookie matches only as a whole name at the start of the header or after a semicolon, with
    // or without a space. A longer or prefixed name does not match, and a name without = gives
    // nullopt. An empty value gives an empty string, and a name inside another cookie's value is
    // not found.
    const auto value = cookie_value(c.header, run_cookie_name(80));
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value) << c.header;
  }
}

// A ticket opens one page, once, within its minute; a full list gives way oldest first. Whoever holds
// a ticket is told once when it can no longer be traded, however that came about.
TEST(PageTickets, OneUseWithinTheirLife) {
  // Trace: tickets issued at 0, 0 and 10 make the earliest expiry kLifeMs; a wrong or shortened
  // string changes nothing and calls no callback.
  PageTickets tickets;
  std::vector<int> told(3 + PageTickets::kLimit, 0);
  const auto tell = [&told](std::size_t i) { return [&told, i] { ++told[i]; }; };
  const std::string first = tickets.issue(0, tell(0));
  const std::string second = tickets.issue(0, tell(1));
  const std::string third = tickets.issue(10, tell(2));
  // Tickets have the same 48-character form as session tokens.
  EXPECT_EQ(first.size(), 48u);
  EXPECT_NE(first, second);
  EXPECT_EQ(tickets.next_expiry(), PageTickets::kLifeMs);
  EXPECT_FALSE(tickets.redeem(std::string(48, '0'), 1));
  EXPECT_FALSE(tickets.redeem(first.substr(1), 1));
  EXPECT_EQ(told, std::vector<int>(told.size(), 0)) << "a wrong ticket spends none";
  EXPECT_TRUE(tickets.redeem(first, PageTickets::kLifeMs - 1));
  EXPECT_EQ(told[0], 1) << "traded";
  EXPECT_FALSE(tickets.redeem(first, PageTickets::kLifeMs - 1)) << "used";
  // Expiry comes at issue time plus kLifeMs, not before. At kLifeMs - 1 the second ticket lives;
  // at kLifeMs it is dropped and its callback runs. The third, issued at 10, then sets
  // next_expiry.
  tickets.expire(PageTickets::kLifeMs - 1);
  EXPECT_EQ(told[1], 0);
  tickets.expire(PageTickets::kLifeMs);
  EXPECT_EQ(told[1], 1) << "expired untraded";
  EXPECT_FALSE(tickets.redeem(second, PageTickets::kLifeMs)) << "expired";
  EXPECT_EQ(tickets.next_expiry(), 10 + PageTickets::kLifeMs);

  std::vector<std::string> issued;
  // With third still held, kLimit new tickets make one too many, so the oldest, third, is dropped
  // and told, while every new one stays redeemable.
  for (std::size_t i = 0; i < PageTickets::kLimit; ++i) issued.push_back(tickets.issue(100, tell(3 + i)));
  EXPECT_EQ(told[2], 1) << "given way";
  EXPECT_FALSE(tickets.redeem(third, 101));
  for (std::size_t i = 0; i < issued.size(); ++i) EXPECT_TRUE(tickets.redeem(issued[i], 101)) << i;
  EXPECT_EQ(told, std::vector<int>(told.size(), 1)) << "each told once";
  // Once every ticket is redeemed or dropped, next_expiry reports infinity.
  EXPECT_EQ(tickets.next_expiry(), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace pimlet::win
