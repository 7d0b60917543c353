/*
 * Tests how the conversation picks a stored picture for the brain to inspect, turns the brain's
 * answer into the picture's stored status, summary and error, and when it waits, retries or gives
 * up a result. Each test builds an InspectionRig, uploads pictures through the HTTP API and moves
 * the clock with tick(). Brain results are handed over with finish() and only take effect on the
 * next tick. State is read and forced through ConversationTestAccess: the picture rows, the
 * inspected picture id and picture_tick, the time of the next attempt. Uploads get ids i0, i1 and
 * so on in order, and the clock starts at 1000, so attempts fall on 100 ms steps.
 */
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

using nlohmann::json;
using Access = test::ConversationTestAccess;

// The body of every upload; the brain double records each picture by byte size, which tests
// compare with kPng.size().
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nsome picture bytes";

// A jar at home and idle, with a data folder and the page attached.
struct InspectionRig {
  // Config and brain script are set before build() so the conversation is created with them;
  // refuse makes picture tasks refused and throws makes their submission throw.
  explicit InspectionRig(bool refuse = false, bool throws = false) {
    rig.config.data_dir = (folder.path() / "data").string();
    rig.brain_script.refuse_pictures = refuse;
    rig.brain_script.throw_pictures = throws;
    conversation = rig.build();
    rig.attach(*conversation);
    Access::jar_mode(*conversation) = true;
    // Clears what building and attaching sent, so later checks see only messages caused by the
    // test itself.
    rig.sent.clear();
  }
  void upload(int count) {
    // ASSERT_EQ in a void helper returns from upload only, so a failed upload stops the loop but
    // not the calling test; every upload is stamped with the current now.
    for (int i = 0; i < count; ++i) ASSERT_EQ(conversation->handle_http("POST", "/api/images", "image/png", kPng, now).status, 201);
  }
  void tick(double at) {
    // Stored so that later uploads and finish() happen at the same time as the last tick.
    now = at;
    conversation->tick(now);
  }
  // The caller must name a picture that is still stored, since the lookup result is dereferenced
  // directly.
  const StoredPicture& picture(const std::string& id) { return *Access::pictures(*conversation).find(id); }
  // Returns the message types sent from index from onward; with five types and from = 3 it yields
  // the last two, so a test records rig.sent.size() before a step to see only what that step sent.
  std::vector<std::string> types_since(std::size_t from) const {
    const std::vector<std::string> all = rig.types();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  // Finishes the running inspection with the given result, as the brain does.
  void finish(brain::TaskResult result) {
    // The ticket is copied from the running inspection, so finish() is only meaningful while one
    // runs.
    result.ticket = Access::inspection_ticket(*conversation);
    result.kind = 3;
    rig.brain->finish_task(std::move(result));
  }

  // Temporary folder holding data/, where uploaded picture bytes are kept under data/images.
  test::ConversationTempDir folder;
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;
  // Start of the test clock; uploads before the first tick are stamped 1000, and the first attempt
  // comes at 1100.
  double now = 1000;
};

// Five uploads make i4 the newest. A displayed picture (i2) is chosen over it; with the easel
// cleared, i4 is still pending and, being newest, is chosen.
TEST(PictureInspection, TheEaselPictureGoesFirstElseTheNewest) {
  struct Case {
    const char* name;
    std::optional<std::string> displayed;  // none: the easel is cleared
    std::string expected;
  };
  const Case cases[] = {{"pending on the easel", "i2", "i2"}, {"no picture on the easel", std::nullopt, "i4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectionRig rig;
    rig.upload(5);
    if (c.displayed) {
      Access::pictures(*rig.conversation).display(*c.displayed);
    } else {
      // Putting i4 away empties the easel but leaves i4 stored and pending.
      Access::pictures(*rig.conversation).apply_action("i4", "putaway", std::string("i4"));
    }
    rig.tick(1100);
    EXPECT_EQ(Access::inspected_picture(*rig.conversation), c.expected);
    EXPECT_EQ(rig.picture(c.expected).status, "inspecting");
    // Exactly one picture went to the brain, and it carried the uploaded bytes.
    EXPECT_EQ(rig.rig.brain->pictures(), std::vector<std::size_t>{kPng.size()});
    EXPECT_EQ(rig.rig.messages().back()["type"], "images");
    // With an inspection running, the next deadline is 1100 + 100.
    EXPECT_EQ(rig.conversation->next_deadline(1100), 1200) << "polls every 100 ms while one runs";
  }
}

// A second upload during i0's inspection interrupts the brain's background task once. The tick at
// 1200 handles the interruption and puts i0 back to pending with nothing inspected; only the tick
// at 1300 starts on i1.
TEST(PictureInspection, AnUploadInterruptsTheRunningInspection) {
  InspectionRig rig;
  rig.upload(1);
  rig.tick(1100);
  ASSERT_EQ(Access::inspected_picture(*rig.conversation), "i0");
  rig.upload(1);
  EXPECT_EQ(rig.rig.brain->background_interrupts(), 1);
  rig.tick(1200);
  EXPECT_EQ(rig.picture("i0").status, "pending") << "interrupted, tried again later";
  EXPECT_FALSE(Access::inspected_picture(*rig.conversation));
  rig.tick(1300);
  EXPECT_EQ(Access::inspected_picture(*rig.conversation), "i1") << "the new picture, on the easel, is next";
}

// Each case fills a result, finish() hands it to the conversation, and the tick at 1150 applies
// it; then the stored row and the messages sent by that tick are checked.
TEST(PictureInspection, ResultsBecomeTheStoredOutcome) {
  struct Case {
    const char* name;
    std::function<void(brain::TaskResult&)> make;
    std::string status;
    std::u16string summary;
    std::string error;
  };
  const std::u16string untouched = u"picture awaiting inspection";
  // Runs of white space collapse to single spaces and are trimmed; a 121-unit summary keeps 120
  // units; a blank or malformed summary fails with a fixed error and leaves the summary untouched;
  // a brain error cut inside the two-byte character after 179 'a's keeps just the 179 'a's; a busy
  // or cancelled result returns the picture to pending.
  const Case cases[] = {
      {"white space runs",
       [](brain::TaskResult& r) {
         r.picture.summary = " \t A  red\t\tball\n\r on   grass \n";
         r.picture.description = "A ball.";
       },
       "ready", u"A red ball on grass", ""},
      {"121 units",
       [](brain::TaskResult& r) {
         r.picture.summary = std::string(121, 'x');
         r.picture.description = "d";
       },
       "ready", std::u16string(120, u'x'), ""},
      {"blank summary",
       [](brain::TaskResult& r) {
         r.picture.summary = " \n ";
         r.picture.description = "A ball.";
       },
       "failed", untouched, "No visual description was returned."},
      {"malformed summary",
       [](brain::TaskResult& r) {
         r.picture.summary = "A ball \xC3";
         r.picture.description = "A ball.";
       },
       "failed", untouched, "No visual description was returned."},
      {"error cut inside a character", [](brain::TaskResult& r) { r.error = std::string(179, 'a') + "\xC3\xA9 and more"; },
       "failed", untouched, std::string(179, 'a')},
      {"refusal", [](brain::TaskResult& r) { r.picture.error = "I will not describe that."; }, "failed", untouched,
       "I will not describe that."},
      {"skipped", [](brain::TaskResult& r) { r.picture.busy = true; }, "pending", untouched, ""},
      {"interrupted", [](brain::TaskResult& r) { r.picture.cancelled = true; }, "pending", untouched, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectionRig rig;
    rig.upload(1);
    rig.tick(1100);
    brain::TaskResult result;
    // 321 must come back as the "ms" field of the brain_image message.
    result.elapsed_ms = 321;
    c.make(result);
    rig.finish(std::move(result));
    // Taken after finish() so that only messages from the applying tick are counted.
    const std::size_t before = rig.rig.sent.size();
    rig.tick(1150);
    const StoredPicture& row = rig.picture("i0");
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.summary, c.summary);
    EXPECT_EQ(row.error, c.error);
    const std::vector<std::string> types = rig.types_since(before);
    // Only a ready outcome announces the picture with brain_image before the images list; every
    // other outcome sends just the list.
    if (c.status == "ready") {
      EXPECT_EQ(types, (std::vector<std::string>{"brain_image", "images"}));
      const json image = rig.rig.first("brain_image");
      EXPECT_EQ(image["id"], "i0");
      EXPECT_EQ(image["ms"], 321);
    } else {
      EXPECT_EQ(types, std::vector<std::string>{"images"});
    }
    // Whatever the outcome, the next attempt is 100 after the tick at 1150.
    EXPECT_EQ(Access::picture_tick(*rig.conversation), 1250) << "the next attempt follows";
  }
}

// i0 is inspected while displayed, then i1 replaces it on the easel. The result is still stored
// and announced for i0, and a 4001-byte description is kept at 4000 bytes.
TEST(PictureInspection, DescriptionIsCutAndAPictureOffTheEaselIsStillAnnounced) {
  InspectionRig rig;
  rig.upload(2);
  Access::pictures(*rig.conversation).display("i0");
  rig.tick(1100);
  ASSERT_EQ(Access::inspected_picture(*rig.conversation), "i0");
  Access::pictures(*rig.conversation).display("i1");
  brain::TaskResult result;
  result.picture.summary = "A cat.";
  result.picture.description = std::string(4001, 'd');
  rig.finish(std::move(result));
  rig.tick(1150);
  EXPECT_EQ(rig.picture("i0").status, "ready");
  EXPECT_EQ(rig.picture("i0").description.size(), 4000u);
  EXPECT_EQ(rig.rig.first("brain_image")["summary"], "A cat.");
}

// With two uploads, removing 2.bin takes away i1's bytes. i1 is the newest, so it is picked first,
// fails with a fixed error and announces the list; the attempt at 1200 then takes i0.
TEST(PictureInspection, MissingBytesAndRefusedTasks) {
  {
    SCOPED_TRACE("missing bytes");
    InspectionRig rig;
    rig.upload(2);
    std::filesystem::remove(rig.folder.path() / "data" / "images" / "2.bin");
    rig.tick(1100);
    EXPECT_EQ(rig.picture("i1").status, "failed");
    EXPECT_EQ(rig.picture("i1").error, "Picture bytes are missing");
    EXPECT_EQ(rig.rig.types().back(), "images");
    EXPECT_EQ(Access::picture_tick(*rig.conversation), 1200);
    rig.tick(1200);
    EXPECT_EQ(Access::inspected_picture(*rig.conversation), "i0") << "the next pending picture follows";
  }
  {
    SCOPED_TRACE("refused task");
    // The brain refuses the task: it did receive the picture, but the row stays pending, nothing
    // is sent, and another attempt is set for 1200.
    InspectionRig rig(true);
    rig.upload(1);
    rig.rig.sent.clear();
    rig.tick(1100);
    EXPECT_EQ(rig.rig.brain->pictures().size(), 1u);
    EXPECT_EQ(rig.picture("i0").status, "pending");
    EXPECT_TRUE(rig.rig.sent.empty()) << "the page never sees \"inspecting\"";
    EXPECT_EQ(Access::picture_tick(*rig.conversation), 1200);
  }
}

// A submission that throws must not leave the picture "inspecting" with nothing behind it.
TEST(PictureInspection, AFailedSubmissionLeavesThePicturePending) {
  // Submission throws, so the exception escapes tick(); the row must stay pending and no
  // inspection may be recorded.
  InspectionRig rig(false, true);
  rig.upload(1);
  EXPECT_THROW(rig.tick(1100), std::overflow_error);
  EXPECT_EQ(rig.picture("i0").status, "pending");
  EXPECT_FALSE(Access::inspected_picture(*rig.conversation));
}

// Each case blocks an attempt that is due. All but one put the attempt off to 1200. Holding
// pictures unschedules it, so picture_tick becomes -1.
TEST(PictureInspection, WaitsWhileTheJarIsBusyOrHeld) {
  struct Case {
    const char* name;
    std::function<void(Conversation&)> make_busy;
    double next_attempt;  // negative: none stays scheduled
  };
  const Case cases[] = {
      {"hidden jar", [](Conversation& c) { Access::hide_jar(c, 1000); }, 1200},
      {"held", [](Conversation& c) { Access::pictures_paused(c) = true; }, -1},
      {"jar mode off", [](Conversation& c) { Access::jar_mode(c) = false; }, 1200},
      {"page playing", [](Conversation& c) { Access::page_playing(c) = true; }, 1200},
      {"voice turn open", [](Conversation& c) { Access::voice_turn_open(c) = true; }, 1200},
      {"reply active", [](Conversation& c) { Access::start_reply(c, "native:9"); }, 1200},
      {"maintenance pending", [](Conversation& c) { Access::install_ticket(c) = 77; }, 1200},
      {"just settled", [](Conversation& c) { Access::settle_time(c) = 1000; }, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectionRig rig;
    rig.upload(1);
    // Makes an attempt due at 1100 whatever the upload scheduled, so only the busy condition can
    // stop it.
    Access::picture_tick(*rig.conversation) = 1100;
    c.make_busy(*rig.conversation);
    rig.tick(1100);
    EXPECT_TRUE(rig.rig.brain->pictures().empty());
    EXPECT_EQ(rig.picture("i0").status, "pending");
    EXPECT_EQ(Access::picture_tick(*rig.conversation), c.next_attempt);
  }
}

// Deleting i1 while it is inspected interrupts the brain once. The tick at 1150 drops the result
// and sends only the list, without i1; at 1250 the remaining i0 is picked.
TEST(PictureInspection, DeletingTheInspectedPictureDropsItsResult) {
  InspectionRig rig;
  rig.upload(2);
  rig.tick(1100);
  ASSERT_EQ(Access::inspected_picture(*rig.conversation), "i1");
  ASSERT_EQ(rig.conversation->handle_http("DELETE", "/api/images/i1", "", "", 1120).status, 200);
  EXPECT_EQ(rig.rig.brain->background_interrupts(), 1);
  const std::size_t before = rig.rig.sent.size();
  rig.tick(1150);
  EXPECT_EQ(rig.types_since(before), std::vector<std::string>{"images"});
  EXPECT_EQ(Access::pictures(*rig.conversation).find("i1"), nullptr);
  rig.tick(1250);
  EXPECT_EQ(Access::inspected_picture(*rig.conversation), "i0");
}

TEST(PictureInspection, ARetryAsksForAnAttempt) {
  InspectionRig rig;
  rig.upload(1);
  // No attempt is scheduled, so only the retry can set one.
  Access::picture_tick(*rig.conversation) = -1;
  // Marks i0 failed so the retry endpoint has a failed picture to act on.
  Access::pictures(*rig.conversation).set_inspection("i0", "failed", std::nullopt, std::nullopt, u"no");
  ASSERT_EQ(rig.conversation->handle_http("POST", "/api/images/i0/retry", "", "", 2000).status, 200);
  // The retry schedules an attempt 100 after the request time of 2000, and next_deadline reports
  // it.
  EXPECT_EQ(Access::picture_tick(*rig.conversation), 2100);
  EXPECT_EQ(rig.conversation->next_deadline(2000), 2100);
}

// A proactive reply about the painting stops when the easel no longer shows it described.
TEST(PictureInspection, PaintingCheck) {
  // Builds a queued event whose "motive" fact is "painting", with an optional target picture id
  // and a kind that defaults to social.quiet.
  const auto painting = [](std::optional<std::u16string> target, std::u16string kind = u"social.quiet") {
    QueuedEvent event;
    event.id = u"e1";
    event.kind = std::move(kind);
    event.target = std::move(target);
    event.facts.push_back({u"motive", std::u16string(u"painting")});
    return event;
  };
  struct Case {
    const char* name;
    std::string source;
    std::vector<QueuedEvent> events;
    std::function<void(PictureStore&)> easel;
    bool stopped;
  };
  // Marks a picture ready with a summary and description, which the check needs in addition to the
  // picture being displayed.
  const auto ready = [](PictureStore& store, const std::string& id) {
    store.set_inspection(id, "ready", u"a painting", u"paint", u"");
  };
  // A proactive reply with a painting event aimed at i1 survives only while i1 is both ready and
  // displayed. A missing target stops it as well. A second event of another kind, or a reply whose
  // source is text, is kept even though the easel shows i0.
  const Case cases[] = {
      {"same painting", "proactive", {painting(u"i1")}, [&](PictureStore& s) { ready(s, "i1"); s.display("i1"); }, false},
      {"another picture", "proactive", {painting(u"i1")}, [&](PictureStore& s) { ready(s, "i0"); s.display("i0"); }, true},
      {"no picture", "proactive", {painting(u"i1")}, [&](PictureStore& s) { ready(s, "i1"); s.apply_action("i1", "putaway", std::string("i1")); }, true},
      {"not yet ready", "proactive", {painting(u"i1")}, [](PictureStore& s) { s.display("i1"); }, true},
      {"event without target", "proactive", {painting(std::nullopt)}, [&](PictureStore& s) { ready(s, "i1"); s.display("i1"); }, true},
      {"another event", "proactive", {painting(u"i1"), painting(u"i1", u"ball.kicked")}, [](PictureStore& s) { s.display("i0"); }, false},
      {"a reply to the human", "text", {painting(u"i1")}, [](PictureStore& s) { s.display("i0"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectionRig rig;
    rig.upload(2);
    Access::start_reply(*rig.conversation, "native:4");
    Access::set_source(*rig.conversation, c.source);
    Access::set_proactive_events(*rig.conversation, "native:4", c.events);
    c.easel(Access::pictures(*rig.conversation));
    rig.rig.sent.clear();
    // Sending the picture list at 3000 is what runs the check; a stopped reply emits
    // assistant_abort with the reason "painting changed".
    rig.conversation->send_images(3000);
    EXPECT_EQ(!Access::has_active_reply(*rig.conversation), c.stopped);
    if (c.stopped) {
      EXPECT_EQ(rig.rig.first("assistant_abort")["reason"], "painting changed");
    }
  }
}

}  // namespace
}  // namespace pimlet
