/*
 * Checks the plain session records: the defaults of SessionChat and SessionReply, how set_context
 * and heard_of decide whether a heard part exists, how the Task builders fill kind, mode, label
 * and body, and that moving a Task keeps its large body and picture while both records stay
 * nothrow-movable.
 */
#include "brain/session/session_records.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace pimlet::llama {
namespace {

// A default chat samples at temperature 0.7 and top_p 0.95 with 160 tokens, keeps its turn, and
// has every flag off and no seed or heard part.
TEST(SessionRecords, ChatDefaults) {
  const SessionChat chat;
  EXPECT_EQ(chat.temperature, 0.7);
  EXPECT_EQ(chat.top_p, 0.95);
  EXPECT_EQ(chat.max_tokens, 160);
  EXPECT_TRUE(chat.keep);
  EXPECT_FALSE(chat.no_live || chat.action || chat.require_action || chat.has_context);
  EXPECT_FALSE(chat.seed.has_value());
  EXPECT_FALSE(chat.heard.has_value());

  const SessionReply reply;
  EXPECT_EQ(reply.prefill, std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_FALSE(reply.committed || reply.cancelled || reply.withheld || reply.rolled || reply.amended);
  // The numeric value of SessionEvent::reinstalled is pinned at 4, so reordering that enum fails
  // here.
  EXPECT_EQ(static_cast<std::uint32_t>(SessionEvent::reinstalled), 4u);
}

TEST(SessionRecords, TurnContextGivesHeardOnlyWithReference) {
  struct Case {
    const char* reference;
    double weight;
    bool heard;
  };
  // An empty reference gives no heard part whatever its weight; any non-empty reference carries
  // both reference and weight through.
  const Case cases[] = {{"", 0.4, false}, {"r7", 0.4, true}, {"r8", 1.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    SessionChat chat;
    chat.set_context("HUMAN\nhi", c.reference, c.weight);
    EXPECT_TRUE(chat.has_context);
    EXPECT_EQ(chat.context_words, "HUMAN\nhi");
    ASSERT_EQ(chat.heard.has_value(), c.heard);
    if (c.heard) {
      EXPECT_EQ(chat.heard->reference, c.reference);
      EXPECT_EQ(chat.heard->weight, c.weight);
    }
    // heard_of must follow the same rule as set_context, so typing and chat contexts agree on when
    // a heard part exists.
    const SessionTurnContext typing{"hi", heard_of(c.reference, c.weight)};
    EXPECT_EQ(typing.heard.has_value(), c.heard);
  }
}

TEST(SessionRecords, TaskBuilders) {
  // A default Task is a reinstall task with keep 8 and no body.
  const Task plain;
  EXPECT_EQ(plain.kind, Task::kind_reinstall);
  EXPECT_EQ(plain.keep, 8);
  EXPECT_FALSE(plain.body.has_value());

  struct Case {
    std::int64_t mode;
    std::uint32_t kept;
  };
  // review keeps modes 0 through 4 as given and turns every other value into 0, whether negative,
  // just above the range, or near the top of 32 bits.
  const Case cases[] = {{0, 0}, {1, 1}, {4, 4}, {5, 0}, {-1, 0}, {4294967295LL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Task review = Task::review("mood", "text to review", c.mode);
    EXPECT_EQ(review.kind, Task::kind_review);
    EXPECT_EQ(review.mode, c.kept);
    EXPECT_EQ(review.label, "mood");
    ASSERT_TRUE(review.body.has_value());
    EXPECT_EQ(*review.body, "text to review");
  }

  // make_control takes control, lease, game prompt and game in that order and leaves the body
  // empty.
  const Task control = Task::make_control("acquire", "lease-1", "game prompt", "pimlet_web");
  EXPECT_EQ(control.kind, Task::kind_control);
  EXPECT_EQ(control.control, "acquire");
  EXPECT_EQ(control.lease, "lease-1");
  EXPECT_EQ(control.game_prompt, "game prompt");
  EXPECT_EQ(control.game, "pimlet_web");
  EXPECT_FALSE(control.body.has_value());
}

TEST(SessionRecords, MovedRecordsKeepTheirContent) {
  Task task = Task::review("label", std::string(1 << 16, 'x'), 2);
  task.picture.assign(1000, 7);
  const Task moved = std::move(task);
  ASSERT_TRUE(moved.body.has_value());
  EXPECT_EQ(moved.body.value().size(), std::size_t{1} << 16);
  EXPECT_EQ(moved.picture.size(), 1000u);
  // These asserts turn a throwing move of either record into a compile error.
  static_assert(std::is_nothrow_move_constructible_v<SessionChat>);
  static_assert(std::is_nothrow_move_constructible_v<Task>);
}

}  // namespace
}  // namespace pimlet::llama
