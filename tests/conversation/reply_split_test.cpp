// A reply must come out the same however the brain's stream happens to split it: the page text, what
// is spoken, the plan and the errors may not depend on where the pieces end.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "conversation/reply_pipeline.h"
#include "tests/support/reply_run.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

std::u16string u16(std::string_view text) { return js_text::utf8_to_utf16(text); }
std::string u8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

// What a listener hears: the words of the speech segments in order. Where a chunk ends depends on how
// much text had arrived (a clause or early break is taken before a later sentence end is seen, which
// is what lets speech start early), and an early first break is spoken with a comma; the words do not.
// Only words the voice can say count: a chunk of bare punctuation or of another script is not spoken,
// and whether such a piece stands alone in a chunk depends on the boundaries.
std::vector<std::u16string> spoken_words(const std::vector<std::u16string>& chunks) {
  std::vector<std::u16string> out;
  for (const std::u16string& chunk : chunks) {
    std::u16string word;
    auto flush = [&] {
      while (!word.empty() && word.back() == u',') word.pop_back();
      const bool sayable = std::any_of(word.begin(), word.end(), [](char16_t unit) {
        return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9');
      });
      if (sayable) out.push_back(word);
      word.clear();
    };
    for (char16_t unit : chunk) {
      if (js_text::is_space(unit)) {
        flush();
      } else {
        word.push_back(unit);
      }
    }
    flush();
  }
  return out;
}

struct Outcome {
  std::string error;
  std::u16string streamed, final_text;
  std::vector<std::u16string> words;
  std::int32_t level = -1;
  std::vector<std::uint32_t> closing_kinds;  // kinds 3 to 8
  std::optional<ReplyPlan> plan;
  std::vector<ReplyWant> wants;
  std::string display_mismatch;  // a delta whose page text is not what the deltas add up to

  bool operator==(const Outcome&) const = default;
};

Outcome outcome(const test::ReplyRun& run) {
  Outcome out;
  out.error = run.error;
  // A reply that fails stops where its input failed; only the failure itself is comparable.
  if (!out.error.empty()) return out;
  out.streamed = run.streamed;
  out.final_text = run.final_text;
  out.words = spoken_words(run.speech);
  out.level = run.level;
  for (std::uint32_t kind : run.kinds) {
    if (kind >= 3 && kind <= 8) out.closing_kinds.push_back(kind);
  }
  out.plan = run.plan;
  out.wants = run.wants;
  // Every text delta carries the page's whole text so far, which is what the deltas add up to.
  std::u16string so_far;
  for (const ResponseItem& item : run.events) {
    if (item.kind != ResponseItem::delta) continue;
    so_far += item.text;
    if (item.display != js_text::trim(so_far)) out.display_mismatch = u8(item.display) + " / " + u8(so_far);
  }
  return out;
}

Outcome outcome(const std::vector<std::u16string>& pieces, const ResponseRequest& request) {
  return outcome(test::run_reply_u16(request, pieces));
}

// The pieces as the brain worker hands them over: UTF-8 through the hand-off ring.
Outcome outcome_through_handoff(const std::vector<std::u16string>& pieces, const ResponseRequest& request) {
  std::vector<std::string> bytes;
  for (const std::u16string& piece : pieces) bytes.push_back(u8(piece));
  return outcome(test::run_reply_handoff(request, bytes));
}

std::string describe(const Outcome& o) {
  std::string text = "display mismatch '" + o.display_mismatch + "' error '" + o.error + "' streamed '" +
                     u8(o.streamed) + "' final '" + u8(o.final_text) + "' level " + std::to_string(o.level) + " words";
  for (const std::u16string& word : o.words) text += " [" + u8(word) + "]";
  text += " kinds";
  for (std::uint32_t kind : o.closing_kinds) text += " " + std::to_string(kind);
  if (o.plan)
    text += " plan " + u8(o.plan->first.code) + (o.plan->rest ? "+" + std::to_string(o.plan->rest->size()) : "");
  return text;
}

// The reply rules' edge cases, every line kind, and text that has tripped streaming before.
std::vector<std::string> fixed_corpus() {
  return {
      "\xE2\x91\xA2 Hi there",
      "\xE2\x91\xA3 happy Hi",
      "\xE2\x91\xA3 happy: hi",
      "Happy: Hello",
      "happy\nHello",
      "happy Hello",
      "Happy Hello",
      "happyness is a warm bed",
      "playful \xE2\x80\x9CYes!\xE2\x80\x9D",
      "\xE2\x91\xA0 happy/playful\nYes, let's go!",
      "\xE2\x91\xA3",
      "\xE2\x91\xA6 Hi \xE2\x91\xAB there",
      "dog: Hi",
      "Dog (happy): Hi there. \nACT:W",
      "```json\nHi\n```",
      "model\r\nHi there",
      "**Pimlet** (happy): Hi there",
      "Reply:\nHello you.",
      "Assistant:\n\xE2\x91\xA4 teasing\nCaught you!",
      "Sure thing.\nACT:S\nACT:W\nACT:B\nACT:K",
      "Sure thing.\nWANT:E:t2:meal",
      "Sure thing.\nACT:S\nWANT:E:t2:meal\nWANT:B:-:quiet",
      "Sure thing.\nACT:S\nWANT:E:t3:meal",
      "Sure thing.\nACT:S\nWANT:D:t1:quiet",
      "Sure thing.\nACT:L:i12\nWANT:Q:i12:return",
      "Sure thing.\nACT:L:t1\nWANT:L:i12:return",
      "Sure thing.\nACT:N:t3",
      "Sure thing.\nACT:D:t1",
      "Sure thing.\nACT:S\nWANT",
      "Sure thing.\nACT:S\nWANT : E : t2 : meal",
      "Sure thing.\nACT :S\nACT: fetch : t1",
      "Sure <S: sit > now",
      "a < b and b > a",
      "Sure <S:",
      "It costs 3.50 today",
      "We paid about 3,500 dollars, more or less, for this one",
      "Hello there. How are you",
      "Well, I think so, and then we go",
      "one two three four five six seven eight nine ten eleven",
      "one two three four five six seven eight the ten eleven twelve",
      "That is bull** and you know it.",
      "what a bullsh*",
      "BULL***! Bulls*t.",
      "That was *really* fun *wags tail* ok",
      "Sure... (interrupted)",
      "We need COMMAND-QUEUEING now, T_SUCCESS_D__Pimlet_ sure",
      "Almost sits_ugly_good. Good dog",
      "Hi!\nHUMAN: what now",
      "Hi!\nHuman beings are odd.",
      "Hi<|turn>there <end_of_turn>",
      "\xE2\x80\xA6 Yes. \xE2\x80\xA6",
      "\xF0\x9F\x90\xB6 Woof \xF0\x9F\xA6\xB4! Cafe\xCC\x81 na\xCC\x88ive \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD.",
      "\xE2\x91\xA5 quiet\n\xD0\x94\xD0\xB0. Shh \xF0\x9F\x8C\x99.\nACT:Z:t4",
      // A star right before a token or tag that is held while it may still grow.
      "Look *<|b>wags* ok",
      "Hi **<\nthere",
      "Hi *<S: sit> now* ok",
      "So *<turn|> yes* no *<",
      "Ok **<|b>**\nACT:S",
      // Stray stars: several words of speech stay, a stage direction goes, and a line feed decides.
      "I *really like it. Yes we go.",
      "Ok *wags tail happily\nYes *good dog and then\nACT:W",
      "command queuing is fine, almost sits_ugly_good. Almost done",
      "Hi there\nhuman: what",
  };
}

// Replies assembled from pieces of the reply format, at random.
std::vector<std::string> generated_corpus(std::size_t count) {
  static const char* const heads[] = {"",
                                      "",
                                      "\xE2\x91\xA0 ",
                                      "\xE2\x91\xA3 happy\n",
                                      "\xE2\x91\xA4 playful ",
                                      "happy: ",
                                      "Quiet\n",
                                      "dog: ",
                                      "\xE2\x91\xA7",
                                      "Reply:\n",
                                      "  \xE2\x91\xA1 annoyed/angry:\n"};
  static const char* const words[] = {"Hi",
                                      "there",
                                      "good",
                                      "dog",
                                      "the",
                                      "a",
                                      "ball",
                                      "3.50",
                                      "3,5",
                                      "bull**",
                                      "Bulls*t",
                                      "*wags*",
                                      "*really*",
                                      "<S: sit>",
                                      "<Q:",
                                      "(interrupted)",
                                      "T_SUCCESS",
                                      "command_queuing",
                                      "caf\xC3\xA9",
                                      "\xF0\x9F\x90\xB6",
                                      "e\xCC\x81",
                                      "\xE2\x91\xAB",
                                      "ACT",
                                      "WANT",
                                      "Human",
                                      "no",
                                      "...",
                                      "\xE2\x80\xA6",
                                      "\xE2\x80\x94",
                                      "\"yes\"",
                                      "me",
                                      "*<",
                                      "**<|b>",
                                      "*really",
                                      "<S:",
                                      "castle",
                                      "seven",
                                      "over",
                                      "it"};
  static const char* const marks[] = {" ", " ", " ", " ", ", ", ". ", "! ", "? ", "; ", "\n", " - ", ": "};
  static const char* const lines[] = {
      "ACT:S",   "ACT:W",    "ACT:M:t4",       "ACT:D:t3",       "ACT:F:t1",       "ACT:N:-", "ACT: sit",
      "ACT:fly", "ACT:L:i3", "WANT:E:t2:meal", "WANT:B:-:quiet", "WANT:E:t3:meal", "WANT",    "WANT : M : t1 : return",
      "```",     "end"};
  std::mt19937 random(20261213);
  auto pick = [&random](const auto& list) { return std::string(list[random() % std::size(list)]); };
  std::vector<std::string> out;
  for (std::size_t n = 0; n < count; ++n) {
    std::string reply = pick(heads);
    const std::size_t length = 1 + random() % 40;
    for (std::size_t i = 0; i < length; ++i) reply += pick(words) + pick(marks);
    const std::size_t section = random() % 5;
    for (std::size_t i = 0; i < section; ++i) reply += "\n" + pick(lines);
    out.push_back(reply);
  }
  return out;
}

std::vector<std::size_t> random_cuts(std::u16string_view text, std::mt19937& random, std::size_t count) {
  const std::vector<std::size_t> boundaries = test::code_point_boundaries(text);
  std::vector<std::size_t> cuts;
  if (boundaries.empty()) return cuts;
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(boundaries[random() % boundaries.size()]);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

void expect_split_independent(const std::u16string& reply, const ResponseRequest& request, bool per_code_point,
                              std::mt19937& random) {
  const Outcome whole = outcome({reply}, request);
  EXPECT_EQ(whole.display_mismatch, "") << u8(reply);
  std::vector<std::vector<std::u16string>> feedings;
  if (per_code_point) feedings.push_back(test::split_at(reply, test::code_point_boundaries(reply)));
  for (std::size_t count : {1, 2, 5, 17}) feedings.push_back(test::split_at(reply, random_cuts(reply, random, count)));
  for (std::size_t i = 0; i < feedings.size(); ++i) {
    const std::vector<std::u16string>& pieces = feedings[i];
    std::vector<Outcome> splits = {outcome(pieces, request)};
    // One character per piece also goes through the ring and its decoder, as the brain worker sends it.
    if (per_code_point && i == 0) splits.push_back(outcome_through_handoff(pieces, request));
    for (const Outcome& split : splits) {
      if (split == whole) continue;
      std::string where;
      for (const std::u16string& piece : pieces) where += "|" + u8(piece);
      ADD_FAILURE() << "reply: " << u8(reply) << "\nwhole: " << describe(whole) << "\nsplit: " << describe(split)
                    << "\npieces: " << where.substr(0, 4000);
      return;
    }
  }
}

TEST(ReplySplit, FixedCorpus) {
  std::mt19937 random(7);
  for (const std::string& reply : fixed_corpus()) {
    for (const char* words : {"hello", "go to sleep", "look around"}) {
      expect_split_independent(u16(reply), test::reply_request(words), true, random);
    }
  }
}

TEST(ReplySplit, GeneratedReplies) {
  std::mt19937 random(11);
  for (const std::string& reply : generated_corpus(400)) {
    expect_split_independent(u16(reply), test::reply_request("hello"), true, random);
  }
}

// At the reply-input limit and one past it; a cleaned reply that grows past the limit is still whole.
TEST(ReplySplit, AtTheLimits) {
  std::mt19937 random(13);
  const std::size_t limit = ReplyStream::default_input_limit;
  std::vector<std::u16string> replies;
  std::u16string sentences;
  while (sentences.size() + 6 <= limit) sentences += u"Good. ";
  replies.push_back(sentences + std::u16string(limit - sentences.size(), u'a'));
  replies.push_back(replies.back() + u"b");
  std::u16string starred;
  while (starred.size() + 7 + 6 <= limit) starred += u"bull** ";
  replies.push_back(starred + u"\nACT:S");
  replies.push_back(std::u16string(limit - 2, u'x') + u"\U0001F436");
  replies.push_back(std::u16string(limit - 1, u'x') + u"\U0001F436");
  for (const std::u16string& reply : replies) {
    SCOPED_TRACE(reply.size());
    expect_split_independent(reply, test::reply_request("hello"), false, random);
  }
  EXPECT_EQ(outcome({replies[0]}, test::reply_request()).error, "");
  EXPECT_EQ(outcome({replies[1]}, test::reply_request()).error, "Reply input limit exceeded");
  EXPECT_EQ(outcome({replies[2]}, test::reply_request()).error, "");
}

}  // namespace
}  // namespace pimlet
