/*
 * Drives the Response facade over a fake brain runtime. start admits a request and a chat line,
 * the worker streams the runtime's pieces into a ring, and the test thread polls that ring as the
 * transport would, gathering events, errors, first-output figures and finally the chat result.
 * ResponseRig joins the two threads with a wake counter under a mutex, so collect sleeps only
 * until the worker signals again. The tests cover the speech chunks and final text of a normal
 * reply, starts refused while busy or for size, abort, overflow of an undrained ring, and pieces
 * that must hold whole UTF-8 characters.
 */
#include "brain/facade/llama_response.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brain/generation/gemma_stream.h"
#include "tests/support/fake_brain_runtime.h"
#include "tests/support/generation_rig.h"
#include "text/js_string.h"

namespace pimlet::llama {
namespace {

using test::FakeBrainRuntime;

// Builds a kind-1 request carrying the UTF-16 form of text, on the same fixed key for every test.
ResponseRequest request(std::string_view text) {
  ResponseRequest r;
  r.text = js_text::utf8_to_utf16(text);
  r.key = u"native:1";
  r.kind = 1;
  return r;
}

Session::Chat chat(std::string line) {
  Session::Chat c;
  c.line = std::move(line);
  return c;
}

// Reduces events to their kinds so a whole sequence can be compared in one check.
std::vector<std::uint32_t> kinds(const std::vector<ResponseItem>& events) {
  std::vector<std::uint32_t> out;
  for (const ResponseItem& item : events) out.push_back(item.kind);
  return out;
}

// Everything the polls of one reply gave.
struct Collected {
  std::vector<ResponseItem> events;
  std::vector<std::string> errors;
  // The number of polls that reported a first output; a complete reply must give exactly one.
  int first_outputs = 0;
  Worker::ChatResult chat;

  std::u16string final_text() const {
    for (const ResponseItem& item : events) {
      if (item.kind == ResponseItem::final_text) return item.text;
    }
    return u"<none>";
  }
};

class ResponseRig {
 public:
  explicit ResponseRig() {
    // The rig keeps a raw pointer to the fake so tests can still script it after Response takes
    // ownership.
    auto fake = std::make_unique<FakeBrainRuntime>();
    fake_ = fake.get();
    response_ = std::make_unique<Response>(std::move(fake), SpeechChunkLimits{});
    // The wake callback runs on the worker thread. It counts wakes rather than setting a flag, so
    // collect can tell whether a new one came since it last looked.
    response_->worker().set_wake([this] {
      std::lock_guard lock(lock_);
      ++wakes_;
      woken_.notify_all();
    });
  }

  Response& response() { return *response_; }
  FakeBrainRuntime& fake() { return *fake_; }

  // Polls on this thread, as the transport thread does when the worker wakes it, until the chat
  // result has been collected.
  Collected collect() {
    Collected out;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(lock_);
        seen = wakes_;
      }
      Response::Polled polled = response_->poll({});
      for (ResponseItem& item : polled.events) out.events.push_back(std::move(item));
      if (polled.error) out.errors.push_back(error_message(polled.error));
      if (polled.has_first_output) {
        ++out.first_outputs;
        EXPECT_GE(polled.first_output_ms, 0);
      }
      // The chat result is the last thing a reply yields, so collecting stops there.
      if (polled.chat) {
        out.chat = std::move(*polled.chat);
        return out;
      }
      std::unique_lock lock(lock_);
      woken_.wait(lock, [&] { return wakes_ != seen; });
    }
  }

 private:
  FakeBrainRuntime* fake_ = nullptr;
  std::mutex lock_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
  std::unique_ptr<Response> response_;
};

TEST(LlamaResponse, StreamsAJarReplyAndGoesBackToIdle) {
  ResponseRig rig;
  // The leading marker does not reach the final text and gives each speech item level 5, as the
  // checks below show.
  rig.fake().set_pieces({"\xE2\x91\xA4 Hello there.", " How are you?"});
  Response::Started started = rig.response().start(request("hi"), chat("hi"));
  // Tickets and stream ids count from 1 for each Response.
  EXPECT_EQ(started.ticket, 1u);
  EXPECT_EQ(started.stream, 1u);
  EXPECT_FALSE(started.error);
  EXPECT_EQ(kinds(started.events), std::vector<std::uint32_t>{ResponseItem::started});

  const Collected reply = rig.collect();
  EXPECT_TRUE(reply.errors.empty());
  EXPECT_EQ(reply.chat.status, 0u);
  EXPECT_EQ(reply.first_outputs, 1);
  EXPECT_EQ(reply.final_text(), u"Hello there. How are you?");
  // Joining speech items with '|' shows where each chunk ended: one per sentence, with the leading
  // space trimmed.
  std::u16string spoken;
  for (const ResponseItem& item : reply.events) {
    if (item.kind == ResponseItem::speech) {
      EXPECT_EQ(item.level, 5);
      spoken += item.text + u"|";
    }
  }
  EXPECT_EQ(spoken, u"Hello there.|How are you?|");
  // The reply stays with the conversation until it completes it; the brain is idle again.
  EXPECT_FALSE(rig.response().active());
  const Response::Polled idle = rig.response().poll({});
  EXPECT_TRUE(idle.events.empty());
  EXPECT_FALSE(idle.chat);
  // A second reply gets ticket and stream 2.
  const Response::Started next = rig.response().start(request("again"), chat("again"));
  EXPECT_EQ(next.ticket, 2u);
  EXPECT_EQ(next.stream, 2u);
  EXPECT_EQ(rig.collect().chat.ticket, 2u);
}

TEST(LlamaResponse, StartWhileActiveChangesNothing) {
  ResponseRig rig;
  // hold keeps the fake runtime busy so the first reply is still active when the second start
  // comes. wait_held makes sure the worker has reached that point.
  rig.fake().hold();
  ASSERT_EQ(rig.response().start(request("hi"), chat("hi")).ticket, 1u);
  rig.fake().wait_held();
  // A refused start returns zero ticket and stream, no events and no error, and the pipeline still
  // serves reply 1.
  const Response::Started second = rig.response().start(request("again"), chat("again"));
  EXPECT_EQ(second.ticket, 0u);
  EXPECT_EQ(second.stream, 0u);
  EXPECT_TRUE(second.events.empty());
  EXPECT_FALSE(second.error);
  EXPECT_EQ(rig.response().pipeline().reply_id(), 1u);
  // Nothing has been generated yet: no first-output figure.
  const Response::Polled early = rig.response().poll({});
  EXPECT_FALSE(early.has_first_output);
  EXPECT_TRUE(early.events.empty());
  rig.fake().release();
  EXPECT_EQ(rig.collect().final_text(), u"Hello there.");
}

// Pieces the worker streams while nobody polls: the ring keeps what fits, and a piece that does not
// fit stops the chat and ends the reply at the next poll.
TEST(LlamaResponse, UndrainedRing) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool withheld;
    std::string error;
    std::uint32_t status;
    std::size_t final_units;  // of the final text; 0 when the reply was closed
  };
  // 65 one-byte pieces overflow by count. A piece of 65,536 bytes fits and one byte more does not.
  // Four whole pieces plus one more byte overflow the byte budget.
  const std::vector<std::string> sixty_five(65, "a");
  const std::string whole(65536, 'a');
  const Case cases[] = {
      {"65 pieces", sixty_five, false, "Response handoff overflow", 1, 0},
      {"one whole piece", {whole}, false, "", 0, 65536},
      {"one piece too long", {whole + "a"}, false, "Response handoff overflow", 1, 0},
      {"over the byte budget", {whole, whole, whole, whole, "b"}, false, "Response handoff overflow", 1, 0},
      {"withheld reply", {"Grr."}, true, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRig rig;
    rig.fake().set_pieces(c.pieces);
    rig.fake().set_withheld(c.withheld);
    rig.response().start(request("hi"), chat("hi"));
    // Waiting until the fake has finished the chat means every piece was pushed before the first
    // poll, so nothing was drained while the ring filled.
    rig.fake().wait_chats_finished(1);
    const Collected reply = rig.collect();
    EXPECT_EQ(reply.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(reply.chat.status, c.status);
    // A closed reply ends with kinds 10, 9, 11, 12, the same tail abort returns, and carries no
    // final text. The withheld case closes this way too, but without an error and with status 0.
    if (c.final_units == 0) {
      const std::vector<std::uint32_t> all = kinds(reply.events);
      ASSERT_GE(all.size(), 4u);
      EXPECT_EQ(std::vector<std::uint32_t>(all.end() - 4, all.end()), (std::vector<std::uint32_t>{10, 9, 11, 12}));
      EXPECT_EQ(reply.final_text(), u"<none>");
    } else {
      EXPECT_EQ(reply.final_text().size(), c.final_units);
    }
    EXPECT_FALSE(rig.response().active());
  }
}

TEST(LlamaResponse, RefusedAdmissionStartsNothing) {
  ResponseRig rig;
  // 65,537 UTF-16 units exceed the request limit, so start returns the error before any work
  // reaches the runtime.
  const Response::Started started = rig.response().start(request(std::string(65537, 'a')), chat("hi"));
  EXPECT_EQ(started.ticket, 0u);
  EXPECT_EQ(started.stream, 0u);
  EXPECT_TRUE(started.events.empty());
  EXPECT_EQ(error_message(started.error), "Response request limit exceeded");
  EXPECT_FALSE(rig.response().active());
  EXPECT_TRUE(rig.fake().work_log().empty());
}

TEST(LlamaResponse, AbortClosesAtOnceAndThePollCollects) {
  ResponseRig rig;
  rig.fake().hold();
  const std::uint64_t ticket = rig.response().start(request("hi"), chat("hi")).ticket;
  rig.fake().wait_held();
  // abort returns the closing events at once, but the response stays active until the held worker
  // finishes.
  EXPECT_EQ(kinds(rig.response().abort()), (std::vector<std::uint32_t>{10, 9, 11, 12}));
  EXPECT_TRUE(rig.response().active());
  rig.fake().release();
  // The poll then collects the chat with status 1 and no further events, because the closing
  // events were already returned by abort.
  const Collected reply = rig.collect();
  EXPECT_EQ(reply.chat.ticket, ticket);
  EXPECT_EQ(reply.chat.status, 1u);
  EXPECT_TRUE(reply.events.empty());
  EXPECT_FALSE(rig.response().active());
}

// The generation stream holds the bytes of a character until it is whole, so every piece that reaches
// the ring decodes on its own, also when the model spells characters byte by byte or breaks them.
TEST(LlamaResponse, PiecesFromTheGenerationStreamHoldWholeCharacters) {
  std::vector<std::int32_t> tokens;
  auto bytes = [&](std::string_view text) {
    // Maps each byte of text to the fixture's single-byte token, so the stream sees characters
    // spread over several tokens.
    for (char c : text) tokens.push_back(test::fixture_byte(static_cast<unsigned char>(c)));
  };
  tokens.push_back(test::fixture_id("h"));
  bytes("\xF0\x9F\x90\xB6");  // U+1F436, four byte tokens
  bytes("\xC3\xA9");
  tokens.push_back(test::fixture_id("日"));
  bytes("\xE6\x9C");  // a broken three-byte run
  tokens.push_back(test::fixture_id("a"));
  bytes("\xFF\x80");
  bytes("\xE2\x82");  // cut off by the end of the stream
  // Pieces are taken from start, each accept and finish, in the order a generator hands them on.
  GemmaStream stream(test::fixture_tokenizer(), std::vector<std::int32_t>{test::fixture_eos}, 100, "", 0);
  std::vector<std::string> pieces{stream.start()};
  for (std::int32_t token : tokens) pieces.push_back(stream.accept(token, false));
  pieces.push_back(stream.finish());

  ResponseRig rig;
  rig.fake().set_pieces(pieces);
  rig.response().start(request("hi"), chat("hi"));
  const Collected reply = rig.collect();
  EXPECT_TRUE(reply.errors.empty()) << reply.errors.front();
  EXPECT_EQ(reply.chat.status, 0u);
  // The final text equals the stream's whole text, trimmed, so holding back bytes lost nothing the
  // stream kept.
  EXPECT_EQ(reply.final_text(), js_text::trim(js_text::utf8_to_utf16(stream.text())));
  // The characters built from byte tokens arrive joined, with nothing between them.
  EXPECT_NE(reply.final_text().find(u"\U0001F436\u00e9"), std::u16string::npos);
}

}  // namespace
}  // namespace pimlet::llama
