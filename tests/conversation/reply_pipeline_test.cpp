/*
 * Tests ReplyPipeline, which admits response requests and carries a reply's text from a worker
 * thread to the transport thread. A request passes size and key checks in admit_request, and
 * open_handoff gives the reply's stream id. The worker calls handoff_push and handoff_finish with
 * that id while the other side calls handoff_take, which decodes the pieces and yields
 * ResponseItem events. The reply then ends through handoff_drain, complete or close. Events are
 * compared by numeric kind; close() on an active reply yields kinds 10, 9, 11, 12, and that same
 * sequence opens an admission that replaces an active reply.
 */
#include "conversation/reply_pipeline.h"

#include <gtest/gtest.h>

#include <limits>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/failure.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Converts test text to the pipeline's UTF-16 form.
std::u16string u16(std::string_view text) { return js_text::utf8_to_utf16(text); }

std::vector<std::uint32_t> kinds(const std::vector<ResponseItem>& events) {
  std::vector<std::uint32_t> out;
  for (const ResponseItem& item : events) out.push_back(item.kind);
  return out;
}

// Kind 1 with answers_human set makes a human turn, which the command tests rely on.
ResponseRequest request(std::string_view text, std::string_view key = "") {
  ResponseRequest r;
  r.text = u16(text);
  r.key = u16(key);
  r.kind = 1;
  r.answers_human = 1;
  return r;
}

// Runs the pushes on a second thread, as the brain worker does, and returns each push's answer.
std::vector<bool> push_from_worker(ReplyPipeline& pipeline, std::uint64_t id, const std::vector<std::string>& pieces) {
  std::vector<bool> answers;
  std::thread worker([&] {
    for (const std::string& piece : pieces) answers.push_back(pipeline.handoff_push(id, piece));
  });
  // Joined before returning, so the answers vector is complete and no longer shared.
  worker.join();
  return answers;
}

using test::failure;

TEST(ReplyPipeline, ZeroChunkLimitsAreRefused) {
  // Each case zeroes one of the three limits, and the constructor must throw.
  const SpeechChunkLimits cases[] = {{0, 9, 4}, {170, 0, 4}, {170, 9, 0}};
  for (const SpeechChunkLimits& limits : cases) {
    EXPECT_EQ(failure([&] { ReplyPipeline pipeline(limits); }), "speech chunk limits must be positive");
  }
}

// The largest accepted request is 65536 text units, 256 key units, a 16-unit action code and a
// 65536-unit target; one unit more on any of them is refused with the matching message.
TEST(ReplyPipeline, AdmissionLimits) {
  struct Case {
    std::size_t text_units, key_units, code_units, target_units;
    std::string error;
  };
  const Case cases[] = {
      {65536, 256, 16, 65536, ""},
      {65537, 0, 0, 0, "Response request limit exceeded"},
      {0, 257, 0, 0, "Response request limit exceeded"},
      {0, 0, 17, 0, "Response command limit exceeded"},
      {0, 0, 1, 65537, "Response command limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ReplyPipeline pipeline({});
    ResponseRequest r;
    r.text.assign(c.text_units, u'a');
    r.key.assign(c.key_units, u'k');
    if (c.code_units > 0)
      r.directed_action = ReplyAction{std::u16string(c.code_units, u'L'), std::u16string(c.target_units, u't')};
    EXPECT_EQ(failure([&] { pipeline.admit_request(std::move(r)); }), c.error);
    // A refused request changes nothing.
    EXPECT_EQ(pipeline.reply_id(), c.error.empty() ? 1u : 0u);
    EXPECT_EQ(pipeline.active(), c.error.empty());
  }
}

// The first admission yields kind 0. A second while reply 1 is active closes reply 1, emits 4 for
// reply 2, then 13 naming reply 1, the last user of key native:7, and finally opens reply 2.
TEST(ReplyPipeline, AdmissionWhileActiveClosesTheOldReplyFirst) {
  ReplyPipeline pipeline({});
  EXPECT_EQ(kinds(pipeline.admit_request(request("hello", "native:7"))), (std::vector<std::uint32_t>{0}));
  const std::vector<ResponseItem> events = pipeline.admit_request(request("  Stop ", "native:7"));
  ASSERT_EQ(kinds(events), (std::vector<std::uint32_t>{10, 9, 11, 12, 4, 13, 0}));
  const std::vector<std::uint64_t> ids = {1, 1, 1, 1, 2, 1, 2};
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].reply_id, ids[i]) << i;

  // Stop is honoured whoever asks; other commands only for human turns (kinds 0..2).
  ResponseRequest event_request = request("stop");
  event_request.kind = 3;
  // This request has no key, so no 13 is emitted, and kind 3 still gets the stop handling.
  EXPECT_EQ(kinds(pipeline.admit_request(std::move(event_request))), (std::vector<std::uint32_t>{10, 9, 11, 12, 4, 0}));
}

// 129 keyed admissions, replies 1 to 129: key0 (reply 1) is forgotten, while key1 still names
// reply 2. Readmitting key1 as reply 130 makes the next use name 130.
TEST(ReplyPipeline, KeyRingForgetsTheOldestOf128) {
  ReplyPipeline pipeline({});
  for (int i = 0; i < 129; ++i) pipeline.admit_request(request("x", "key" + std::to_string(i)));
  // key1 is still known and names the reply that last used it.
  std::vector<ResponseItem> events = pipeline.admit_request(request("x", "key1"));
  ASSERT_EQ(kinds(events), (std::vector<std::uint32_t>{10, 9, 11, 12, 13, 0}));
  EXPECT_EQ(events[4].reply_id, 2u);
  events = pipeline.admit_request(request("x", "key1"));
  ASSERT_EQ(kinds(events), (std::vector<std::uint32_t>{10, 9, 11, 12, 13, 0}));
  EXPECT_EQ(events[4].reply_id, 130u);
  // key0 was forgotten when the 129th key came.
  EXPECT_EQ(kinds(pipeline.admit_request(request("x", "key0"))), (std::vector<std::uint32_t>{10, 9, 11, 12, 0}));
}

// decode_utf8 either returns the expected UTF-16 or throws one of three messages: invalid,
// incomplete or invalid scalar.
TEST(ReplyPipeline, StrictUtf8) {
  struct Case {
    std::string bytes;
    std::u16string text;
    std::string error;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC", u"a\u00e9\u20ac", ""},
      {"\xF0\x9F\x90\xB6", u"\U0001F436", ""},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF", ""},
      {"\xC0\x80", u"", "Invalid response UTF-8"},
      {"\x80", u"", "Invalid response UTF-8"},
      {"\xF5\x80\x80\x80", u"", "Invalid response UTF-8"},
      {"\xC3\x28", u"", "Invalid response UTF-8"},
      {"ok\xE2\x82", u"", "Incomplete response UTF-8"},
      {"\xF0\x9F\x90", u"", "Incomplete response UTF-8"},
      {"\xED\xA0\x80", u"", "Invalid response scalar"},
      {"\xE0\x80\x80", u"", "Invalid response scalar"},
      {"\xF0\x80\x80\x80", u"", "Invalid response scalar"},
      {"\xF4\x90\x80\x80", u"", "Invalid response scalar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::u16string decoded;
    EXPECT_EQ(failure([&] { decoded = ReplyPipeline::decode_utf8(c.bytes); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(decoded, c.text);
    }
  }
}

// Ring limits: what the worker's pushes answer and what the next take reports.
TEST(ReplyPipeline, HandoffLimits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<bool> answers;
    std::string take_error;
  };
  const std::vector<std::size_t> sixty_five(65, 1);
  std::vector<bool> sixty_four_then_no(64, true);
  sixty_four_then_no.push_back(false);
  const Case cases[] = {
      {"65 undrained pieces", sixty_five, sixty_four_then_no, "Response handoff overflow"},
      {"one whole piece", {65536}, {true}, ""},
      {"one piece too long", {65537, 1}, {false, false}, "Response handoff overflow"},
      {"budget filled", {65536, 65536, 65536, 65536}, {true, true, true, true}, ""},
      {"budget exceeded",
       {65536, 65536, 65536, 65536, 1},
       {true, true, true, true, false},
       "Response handoff overflow"},
      {"empty pieces store nothing", std::vector<std::size_t>(100, 0), std::vector<bool>(100, true), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyPipeline pipeline({});
    pipeline.admit_request(request("hi"));
    const std::uint64_t id = pipeline.open_handoff();
    ASSERT_EQ(id, 1u);
    std::vector<std::string> pieces;
    for (std::size_t size : c.sizes) pieces.emplace_back(size, 'a');
    EXPECT_EQ(push_from_worker(pipeline, id, pieces), c.answers);
    // Cases with no overflow stop here; the rest check how the overflow is reported and cleared.
    if (c.take_error.empty()) continue;
    EXPECT_EQ(failure([&] { pipeline.handoff_take({}); }), c.take_error);
    // The overflow stays until the reply is closed; the finish is refused meanwhile.
    EXPECT_FALSE(pipeline.handoff_finish(id, false, false));
    EXPECT_EQ(kinds(pipeline.close()), (std::vector<std::uint32_t>{10, 9, 11, 12}));
    EXPECT_TRUE(pipeline.handoff_take({}).empty());
  }
}

// A piece at the 65536-byte limit comes out as one delta of 65536 units, not split.
TEST(ReplyPipeline, WholePieceIsDelivered) {
  ReplyPipeline pipeline({});
  pipeline.admit_request(request("hi"));
  const std::uint64_t id = pipeline.open_handoff();
  ASSERT_EQ(push_from_worker(pipeline, id, {std::string(65536, 'a')}), std::vector<bool>{true});
  const std::vector<ResponseItem> events = pipeline.handoff_take({});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ResponseItem::delta);
  EXPECT_EQ(events.back().text.size(), 65536u);
}

// Each admission supersedes the earlier stream, so its id is refused even for an empty piece, and
// id 0 is never accepted.
TEST(ReplyPipeline, StaleStreamsCannotWrite) {
  ReplyPipeline pipeline({});
  pipeline.admit_request(request("first"));
  const std::uint64_t old_id = pipeline.open_handoff();
  pipeline.admit_request(request("second"));
  const std::uint64_t new_id = pipeline.open_handoff();
  EXPECT_EQ(new_id, 2u);
  EXPECT_EQ(push_from_worker(pipeline, old_id, {"old", ""}), (std::vector<bool>{false, false}));
  EXPECT_FALSE(pipeline.handoff_finish(old_id, false, false));
  EXPECT_FALSE(pipeline.handoff_push(0, "zero"));
  EXPECT_TRUE(pipeline.handoff_take({}).empty());
  // After close nothing is accepted, not even for the current id.
  pipeline.close();
  EXPECT_FALSE(pipeline.handoff_push(new_id, "late"));
}

// The worker streams while the transport thread drains; the worker waits for room as a paced producer
// would, so the ring never overflows and every piece must come out whole and in order.
TEST(ReplyPipeline, PiecesFromAnotherThreadArriveInOrder) {
  ReplyPipeline pipeline({});
  pipeline.admit_request(request("count"));
  const std::uint64_t id = pipeline.open_handoff();
  constexpr int piece_count = 600;
  // 64 permits match the ring's piece limit. The worker takes one per push and the reader returns
  // one per delta it receives.
  std::counting_semaphore<64> room(64);
  std::string expected;
  std::vector<std::string> pieces;
  // Each piece ends in a complete character of one to four bytes, so no piece leaves a partial
  // sequence for handoff_take to reject.
  for (int i = 0; i < piece_count; ++i) {
    // Characters of every UTF-8 length, never split across pieces.
    pieces.push_back(std::to_string(i) +
                     (i % 4 == 0   ? "\xC3\xA9"
                      : i % 4 == 1 ? "\xE2\x82\xAC"
                      : i % 4 == 2 ? "\xF0\x9F\x90\xB6"
                                   : "a") +
                     " ");
    expected += pieces.back();
  }
  bool all_accepted = true;
  std::thread worker([&] {
    for (const std::string& piece : pieces) {
      room.acquire();
      all_accepted = pipeline.handoff_push(id, piece) && all_accepted;
    }
    all_accepted = pipeline.handoff_finish(id, false, false) && all_accepted;
  });
  std::u16string deltas;
  std::u16string final_text;
  bool finished = false;
  while (!finished) {
    for (const ResponseItem& item : pipeline.handoff_take({})) {
      if (item.kind == ResponseItem::delta) {
        deltas += item.text;
        room.release();
      }
      if (item.kind == ResponseItem::final_text) {
        final_text = item.text;
        finished = true;
      }
    }
  }
  worker.join();
  EXPECT_TRUE(all_accepted);
  EXPECT_EQ(deltas, u16(expected));
  // The final text is the whole stream trimmed, while the deltas reproduce it exactly.
  EXPECT_EQ(final_text, js_text::trim(u16(expected)));
}

// The same two pushes end differently. A normal finish yields 2 then 8. A cancelled or withheld
// finish yields the close sequence instead, and the pipeline is inactive either way.
TEST(ReplyPipeline, FinishFlagsDecideHowTheReplyEnds) {
  struct Case {
    const char* name;
    bool cancelled, withheld;
    std::vector<std::uint32_t> end;
  };
  const Case cases[] = {
      {"completed", false, false, {2, 8}},
      {"cancelled", true, false, {10, 9, 11, 12}},
      {"withheld", false, true, {10, 9, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyPipeline pipeline({});
    pipeline.admit_request(request("hi"));
    const std::uint64_t id = pipeline.open_handoff();
    std::thread worker([&] {
      EXPECT_TRUE(pipeline.handoff_push(id, "\xE2\x91\xA2 Hello there. How are"));
      EXPECT_TRUE(pipeline.handoff_push(id, " you"));
      EXPECT_TRUE(pipeline.handoff_finish(id, c.cancelled, c.withheld));
    });
    worker.join();
    std::vector<ResponseItem> events = pipeline.handoff_take({});
    // The streamed part: the first sentence as segment 0 at the token's level, then two deltas.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, ResponseItem::speech);
    EXPECT_EQ(events[0].text, u"Hello there.");
    EXPECT_EQ(events[0].level, 3);
    EXPECT_EQ(events[1].kind, ResponseItem::delta);
    EXPECT_EQ(events[2].display, u"Hello there. How are you");
    events.erase(events.begin(), events.begin() + 3);
    EXPECT_EQ(kinds(events), c.end);
    // Only a completed reply emits the rest of the text as segment 1 with the same level, then the
    // whole text; complete() then yields 14.
    if (!c.cancelled && !c.withheld) {
      EXPECT_EQ(events[0].text, u"How are you");
      EXPECT_EQ(events[0].index, 1u);
      EXPECT_EQ(events[0].level, 3);
      EXPECT_EQ(events[1].text, u"Hello there. How are you");
      EXPECT_EQ(kinds(pipeline.complete(id)), std::vector<std::uint32_t>{14});
    }
    EXPECT_FALSE(pipeline.active());
  }
}

// Draining while a piece is still in the ring throws, so a reply can't end with text unread.
TEST(ReplyPipeline, DrainNeedsAnEmptyRing) {
  ReplyPipeline pipeline({});
  pipeline.admit_request(request("hi"));
  const std::uint64_t id = pipeline.open_handoff();
  ASSERT_TRUE(pipeline.handoff_push(id, "left behind"));
  EXPECT_EQ(failure([&] { pipeline.handoff_drain(id, false, {}); }), "Response handoff not drained");
  // Wrong or zero ids are ignored without looking at the ring.
  EXPECT_TRUE(pipeline.handoff_drain(id + 1, false, {}).empty());
  EXPECT_TRUE(pipeline.handoff_drain(0, false, {}).empty());
  pipeline.handoff_take({});
  // After the ring is taken empty, drain ends the reply with 2 and 8.
  EXPECT_EQ(kinds(pipeline.handoff_drain(id, false, {})), (std::vector<std::uint32_t>{2, 8}));
  // A second drain of a final-parsed reply adds nothing.
  EXPECT_TRUE(pipeline.handoff_drain(id, false, {}).empty());
}

// complete() gives nothing before the final parse or for another id, gives 14 once, and afterwards
// close() has nothing left to close.
TEST(ReplyPipeline, CompletionNeedsTheFinalParseAndTheCurrentId) {
  ReplyPipeline pipeline({});
  pipeline.admit_request(request("hi"));
  const std::uint64_t id = pipeline.open_handoff();
  EXPECT_TRUE(pipeline.complete(id).empty());
  pipeline.handoff_push(id, "Sure.");
  pipeline.handoff_finish(id, false, false);
  pipeline.handoff_take({});
  EXPECT_TRUE(pipeline.complete(id + 1).empty());
  EXPECT_EQ(kinds(pipeline.complete(id)), std::vector<std::uint32_t>{14});
  EXPECT_TRUE(pipeline.complete(id).empty());
  EXPECT_TRUE(pipeline.close().empty());
}

// A speechless, no-action request yields kinds 5, 6, 7 and 8. The plan carries code N with flag 1,
// and the final text is empty.
TEST(ReplyPipeline, SpeechlessAndForcedReplies) {
  ReplyPipeline pipeline({});
  ResponseRequest r = request("sit");
  r.speechless = 1;
  r.no_actions = 1;
  pipeline.admit_request(std::move(r));
  const std::uint64_t id = pipeline.open_handoff();
  pipeline.handoff_push(id, "Okay. Sitting now.");
  pipeline.handoff_finish(id, false, false);
  const std::vector<ResponseItem> events = pipeline.handoff_take({});
  ASSERT_EQ(kinds(events), (std::vector<std::uint32_t>{5, 6, 7, 8}));
  EXPECT_EQ(events[1].plan->first.code, u"N");
  EXPECT_EQ(events[1].flag, 1);
  EXPECT_TRUE(events[3].text.empty());
}

TEST(ReplyPipeline, ParseFailuresMarkTheReplyFailed) {
  ReplyPipeline pipeline({});
  pipeline.admit_request(request("hi"));
  const std::uint64_t id = pipeline.open_handoff();
  // A decoding error is raised before parsing: the reply goes on.
  ASSERT_TRUE(pipeline.handoff_push(id, "\xE2\x82"));
  EXPECT_EQ(failure([&] { pipeline.handoff_take({}); }), "Incomplete response UTF-8");
  ASSERT_TRUE(pipeline.handoff_push(id, "fine"));
  EXPECT_EQ(kinds(pipeline.handoff_take({})), std::vector<std::uint32_t>{1});
  // Past the reply-input limit the parse fails and the reply produces nothing more until closed.
  ASSERT_TRUE(pipeline.handoff_push(id, std::string(65536 - 4, 'b')));
  ASSERT_TRUE(pipeline.handoff_push(id, "c"));
  EXPECT_EQ(failure([&] { pipeline.handoff_take({}); }), "Reply input limit exceeded");
  // Once parsing has failed, parse_piece, parse_reply and complete yield nothing, and only close()
  // still ends the reply.
  EXPECT_TRUE(pipeline.parse_piece(id, u"more").empty());
  EXPECT_TRUE(pipeline.parse_reply(id, {}).empty());
  EXPECT_TRUE(pipeline.complete(id).empty());
  EXPECT_EQ(kinds(pipeline.close()), (std::vector<std::uint32_t>{10, 9, 11, 12}));
}

}  // namespace
}  // namespace pimlet
