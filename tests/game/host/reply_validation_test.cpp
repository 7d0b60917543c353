/*
 * Tests how GameReply and OfficeReply parse a streamed reply into action steps and speech. A reply
 * is a leading marker line, then ACT:<letter>:<target>[:<json args>] lines, then an optional SAY:
 * line. validate_plan returns steps and speech or throws ReplyError with a fixed message.
 * head_plan offers the steps once the action lines are complete. recover_valid_prefix trims a
 * reply back to its last acceptable action. OfficeReply also rewrites the cached text into
 * canonical order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/host/game_reply.h"
#include "game/host/office_reply.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

std::string show(std::u16string_view text) { return js_text::to_utf8(text); }

// With count 8 the plan is accepted; with 9 it is refused as incomplete, so eight actions is the
// limit shown.
std::u16string action_lines(int count) {
  std::u16string text = u"\u2460";
  for (int i = 0; i < count; ++i) text += u"\nACT:F:player";
  return text + u"\nSAY: ok";
}

TEST(ReplyValidation, Plans) {
  const struct {
    std::u16string text;
    std::vector<ReplyStep> steps;
    std::u16string speech;
  } cases[] = {
      {u"\u2460\nACT:F:player\nSAY: Coming!", {{u"follow", u"player", Json::object()}}, u"Coming!"},
      {u"\u2460\nACT:G:o12:{}\nSAY: Got it", {{u"fetch", u"o12", Json::object()}}, u"Got it"},
      {u"\u2460\nACT:G:o12:{\"n\":[1,{\"a\":\"}\"}]}\nSAY: Got it",
       {{u"fetch", u"o12", {{"n", {1, {{"a", "}"}}}}}}},
       u"Got it"},
      {u"\u2460\nACT:I:o4\nACT:N:-\nSAY: Smells odd", {{u"sniff", u"o4", Json::object()}}, u"Smells odd"},
      {u"\u2460\nACT:F:player\nACT:S:-",
       {{u"follow", u"player", Json::object()}, {u"stay", u"-", Json::object()}},
       u""},
      {u"N:", {{u"none", u"-", Json::object()}}, u""},
      {action_lines(8), std::vector<ReplyStep>(8, {u"follow", u"player", Json::object()}), u"ok"},
  };
  for (const auto& c : cases) {
    GameReply reply;
    reply.set_text(c.text);  // nothing handed out yet: the final feed inside gives the whole speech
    const ReplyPlan plan = reply.validate_plan();
    EXPECT_EQ(plan.steps, c.steps) << show(c.text);
    EXPECT_EQ(plan.speech, c.speech) << show(c.text);
    EXPECT_EQ(reply.text(), c.text);
    EXPECT_EQ(reply.validate_plan().speech, u"") << show(c.text);  // a second validation speaks nothing new
  }
}

TEST(ReplyValidation, Refusals) {
  std::u16string deep = u"\u2460\nACT:G:o1:";
  // 5000 nested objects are refused like malformed arguments rather than parsed.
  for (int i = 0; i < 5000; ++i) deep += u"{\"a\":";
  deep += u"1" + std::u16string(5000, u'}') + u"\nSAY: hi";
  const struct {
    std::u16string text;
    const char* message;
  } cases[] = {
      {u"\u2460\nACT:G:o12:{x}\nSAY: Got it", "Invalid action arguments."},
      {deep, "Invalid action arguments."},
      {u"\u2460\nACT:N:player\nSAY: no", "none/stop do not take a target."},
      {u"\u2460\nACT:F:player\nACT:N:-\nSAY: ok", "none/stop must stand alone."},
      {action_lines(9), "Incomplete action plan."},
      {u"\u2460\nACT:F:player\nSAY: I will ACT:S:-", "Actions must precede speech."},
      {u"\u2460\nACT:x:-", "Incomplete action plan."},
      {u"\u2460\nACT:F:nobody", "Incomplete action plan."},
      {u"\u2460\n: hello", "Malformed action controls."},
      {u"\u2460\nACT:F:player\nhello there", "Incomplete action plan."},
      {u"", "Incomplete action plan."},
  };
  for (const auto& c : cases) {
    GameReply reply;
    reply.feed(c.text, false);
    try {
      reply.validate_plan();
      ADD_FAILURE() << show(c.text.substr(0, 80)) << " was accepted";
    } catch (const ReplyError& error) {
      EXPECT_STREQ(error.what(), c.message) << show(c.text.substr(0, 80));
    }
    // A refused reply keeps its full text.
    EXPECT_EQ(reply.text(), c.text);
  }
}

TEST(ReplyValidation, HeadPlanAndSalvage) {
  GameReply streaming;
  streaming.feed(u"\u2460\nACT:F:player\nACT:S", false);
  // The last action line is cut before its target, so no head plan is offered yet.
  EXPECT_FALSE(streaming.head_plan());
  streaming.feed(u":-\nSAY: On it", false);
  ASSERT_TRUE(streaming.head_plan());
  EXPECT_EQ(streaming.head_plan()->size(), 2u);

  GameReply broken;
  broken.set_text(u"\u2460\nACT:F:player\nACT:F:nobody");
  int checks = 0;
  // The reply is cut back to the last parseable action, and the check runs once on that prefix's
  // steps.
  EXPECT_EQ(broken.recover_valid_prefix([&](const std::vector<ReplyStep>&) { ++checks; }), u"\u2460\nACT:F:player");
  EXPECT_EQ(checks, 1);

  GameReply vetoed;
  vetoed.set_text(u"\u2460\nACT:F:player\nACT:G:o3");
  // A check that throws for more than one step trims the reply back to the first action.
  EXPECT_EQ(vetoed.recover_valid_prefix([](const std::vector<ReplyStep>& steps) {
    if (steps.size() > 1) throw std::runtime_error("no");
  }),
            u"\u2460\nACT:F:player");
  GameReply whole;
  whole.set_text(u"\u2460\nACT:F:player");
  // A fully valid reply has nothing to recover, so the result is empty.
  EXPECT_FALSE(whole.recover_valid_prefix([](const std::vector<ReplyStep>&) {}));
  GameReply stop;
  stop.set_text(u"\u2460\nACT:C:-\nACT:F:x");
  // After C, a following action is not salvaged into a prefix.
  EXPECT_FALSE(stop.recover_valid_prefix([](const std::vector<ReplyStep>&) {}));
}

TEST(OfficeReply, SpeaksNothingBeforeTheSpeechLine) {
  OfficeReply reply;
  // Speech is held until the SAY line is complete; "SA" alone gives nothing.
  EXPECT_EQ(reply.feed(u"\u2462\nACT:C:-\nSA", false), u"");
  EXPECT_EQ(reply.feed(u"Y: Stop it", false).empty(), false);

  OfficeReply misplaced;
  misplaced.set_text(u"\u2460\nACT:F:player\nSAY: Sure\nACT:S:-\nmore");
  // The canonical text puts SAY after every action line and drops the trailing "more".
  EXPECT_EQ(misplaced.cached_text(), u"\u2460\nACT:F:player\nACT:S:-\nSAY: Sure");
  const ReplyPlan plan = misplaced.validate_plan();
  EXPECT_EQ(plan.speech, u"Sure");
  EXPECT_EQ(plan.steps.size(), 2u);

  const struct {
    std::u16string text;
    std::u16string canonical;
  } cases[] = {
      {u"\u2460\n12\nthinking\n#\nACT:F:player\nSAY: hi", u"\u2460\nACT:F:player\nSAY: hi"},
      {u"\u2460\nACT:F:player\nSAY: hi\nAC", u"\u2460\nACT:F:player\nSAY: hi"},
      {u"\u2460\n:N:", u"\u2460\nACT:N:-"},
  };
  for (const auto& c : cases) {
    OfficeReply office;
    office.set_text(c.text);
    EXPECT_EQ(office.cached_text(), c.canonical) << show(c.text) << " gave " << show(office.cached_text());
  }
}

}  // namespace
}  // namespace pimlet::game
