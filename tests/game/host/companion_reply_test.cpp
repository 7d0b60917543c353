/*
 * Tests how CompanionRuntime turns a game reply into a brain chat request and then into page
 * messages and speech. Helpers build a turn from a world snapshot and an Active reply.
 * `request_of` runs `generate_reply` and reads the last request the probe recorded. The prompt
 * tests check token limits, temperatures, suffix tails and the retry of refused chats. The
 * streaming tests feed text pieces through the mailbox or `stream_delta`, report chunks back
 * through `reply_failed`, and check the deltas, spoken segments, completion and timing messages
 * that result.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain/facade/llama_response.h"
#include "memory/cached_memory_store.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/fake_brain_runtime.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::ConversationTestAccess;
using Json = nlohmann::json;
using test::of_type;
using OrderedJson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Builds a turn whose snapshot holds the given world as shared const JSON. The default context
// "SCENE\n" is why every expected request line below begins "SCENE\nHUMAN\n".
std::shared_ptr<GameRuntime::Turn> turn_of(OrderedJson world, std::u16string context = u"SCENE\n") {
  auto turn = std::make_shared<GameRuntime::Turn>();
  turn->snapshot = std::make_shared<game::Snapshot>();
  turn->snapshot->world = std::make_shared<const OrderedJson>(std::move(world));
  turn->context = std::move(context);
  return turn;
}

// Web-game world with the companion following, out of combat and not downed. The status test shows
// these flags come out as "following":true, "combat":false and "downed":false.
OrderedJson plain_world() {
  return OrderedJson{{"gameId", "pimlet_web"},
                     {"companion", {{"isFollowing", true}, {"isInCombat", false}, {"isDowned", false}}}};
}

// Voice reply starting at 2000 with id "game:1". Timing checks below count from this start: a tick
// at 2600 gives first_token_ms 600, and first audio at 2500 gives requestToAudioMs 500.
CompanionRuntime::Active reply_to(std::u16string words, std::string id = "game:1") {
  CompanionRuntime::Active reply;
  reply.request_id = std::move(id);
  reply.utterance = std::move(words);
  reply.turn = turn_of(plain_world());
  reply.source = "voice";
  reply.started_at = 2000;
  return reply;
}

// Sets every level whose name matches. A name that is not present leaves the levels unchanged.
void set_level(NamedLevels& levels, std::u16string_view name, double value) {
  for (NamedLevel& level : levels) {
    if (level.name == name) level.level = value;
  }
}

// The request that generate_reply submits for this reply.
brain::ChatRequest request_of(CompanionRuntimeProbe& runtime, CompanionRuntime::Active reply) {
  // The reply must sit in `active` first because `generate_reply` is handed a reference into it.
  runtime.active = std::move(reply);
  runtime.generate_reply(*runtime.active, runtime.active->utterance, 2000);
  // EXPECT rather than ASSERT, because this helper returns a value. When nothing was recorded it
  // returns a default request, so the caller's own checks fail visibly instead of reading past an
  // empty vector.
  EXPECT_FALSE(runtime.chats.empty());
  return runtime.chats.empty() ? brain::ChatRequest{} : runtime.chats.back();
}

// False when the tail is longer than the text. An empty tail always matches, so table rows with an
// empty note pass that check trivially.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// --- the game prompt and the request ---

TEST(CompanionPrompt, ChatRequestDefaults) {
  // Defaults before `generate_reply` adjusts them. The tests below show max_tokens becoming 96 or
  // 240 and temperature 0.2, 0.5 or an override, while top_p 0.95 and keep stay.
  const brain::ChatRequest request = make_chat_request();
  EXPECT_EQ(request.temperature, 0.7);
  EXPECT_EQ(request.top_p, 0.95);
  EXPECT_EQ(request.max_tokens, 160);
  EXPECT_TRUE(request.keep);
  EXPECT_FALSE(request.no_live);
  EXPECT_FALSE(request.action);
  EXPECT_FALSE(request.require_action);
}

// A status question asks for an action at low temperature and ends its suffix with the companion
// status as a key-sorted JSON object, preceded by catalog text 50.
TEST(CompanionPrompt, StatusQuestionCarriesTheSortedStatusObject) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  CompanionRuntime::Active reply = reply_to(u"are you ok?");
  reply.status_question = true;
  const brain::ChatRequest request = request_of(*runtime, std::move(reply));
  const std::string status =
      std::string(catalog_text(50)) +
      R"({"action":null,"combat":false,"downed":false,"following":true,"mode":null,"puzzles":null})" + "\n";
  EXPECT_TRUE(ends_with(request.suffix, status)) << request.suffix;
  EXPECT_EQ(request.max_tokens, 96);
  EXPECT_EQ(request.temperature, 0.2);
  // The line is the turn context, then "HUMAN\n", then the utterance.
  EXPECT_EQ(request.line, "SCENE\nHUMAN\nare you ok?");
  EXPECT_TRUE(request.action);
  EXPECT_TRUE(request.require_action);
  EXPECT_FALSE(runtime->active->plan_streaming);
  // The prompt text kept on the reply is the suffix held in UTF-16.
  EXPECT_EQ(js_text::utf16_to_utf8(runtime->active->prompt_text), request.suffix);

  // Members the page wrote in another order, nested objects included, still come out sorted.
  auto again = rig.build(CompanionRuntimeRig::options());
  // Here the world has no companion flags, so combat, downed and following come out null. The
  // action is taken from currentAction and the mode from bodyMode.
  CompanionRuntime::Active nested = reply_to(u"status?");
  nested.status_question = true;
  nested.turn = turn_of(
      OrderedJson{{"puzzles", {{"z", 1}, {"a", 2}}}, {"companion", {{"bodyMode", "sit"}, {"currentAction", "dig"}}}});
  const brain::ChatRequest sorted = request_of(*again, std::move(nested));
  EXPECT_TRUE(
      ends_with(sorted.suffix,
                R"({"action":"dig","combat":null,"downed":null,"following":null,"mode":"sit","puzzles":{"a":2,"z":1}})"
                "\n"))
      << sorted.suffix;
}

// Each row fixes the game, office mode, status flag, planner note, reply kind, betrayal and
// override, then the expected max_tokens, temperature and whether catalog text 131 appears. From
// the rows: 96 tokens for a status question, a story kind, or a web planner note, and 240
// otherwise (an office planner note keeps 240). Temperature is 0.2, rises to 0.5 with a note or
// betrayal, and an override replaces either. For example, "struck, status" gives 96 tokens at 0.5.
TEST(CompanionPrompt, TokenLimitAndTemperatureTable) {
  struct Case {
    const char* what;
    const char* game;
    bool office;
    bool status;
    const char* note;
    const char* kind;
    bool betrayed;
    std::optional<double> override_temperature;
    std::int32_t max_tokens;
    double temperature;
    bool office_text;
  } cases[] = {
      {"ordinary reply", "pimlet_web", false, false, "", nullptr, false, std::nullopt, 240, 0.2, false},
      {"status question", "pimlet_web", false, true, "", nullptr, false, std::nullopt, 96, 0.2, false},
      {"story moment", "pimlet_web", false, false, "", "wyrm_victory", false, std::nullopt, 96, 0.2, false},
      {"web planner note", "pimlet_web", false, false, "\nPLAN NOTE\n", nullptr, false, std::nullopt, 96, 0.5, false},
      {"office planner note", "tallyhall", true, false, "\nPLAN NOTE\n", nullptr, false, std::nullopt, 240, 0.5, false},
      {"office reply", "tallyhall", true, false, "", nullptr, false, std::nullopt, 240, 0.2, true},
      {"struck", "pimlet_web", false, false, "", nullptr, true, std::nullopt, 240, 0.5, false},
      {"struck, status", "pimlet_web", false, true, "", nullptr, true, std::nullopt, 96, 0.5, false},
      {"override over 0.2", "pimlet_web", false, false, "", nullptr, false, 0.9, 240, 0.9, false},
      {"override over 0.5", "pimlet_web", false, false, "\nPLAN NOTE\n", nullptr, false, 0.9, 96, 0.9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options(c.game));
    runtime->office_mode = c.office;
    runtime->betrayed = c.betrayed;
    // Lists "wyrm_victory" as a story kind, so the row that sets that reply kind counts as a story
    // moment.
    runtime->story_kinds = {"wyrm_victory"};
    CompanionRuntime::Active reply = reply_to(u"hello");
    reply.status_question = c.status;
    reply.planner_note = js_text::utf8_to_utf16(c.note);
    if (c.kind != nullptr) reply.reply_kind = c.kind;
    reply.temperature_override = c.override_temperature;
    const brain::ChatRequest request = request_of(*runtime, std::move(reply));
    EXPECT_EQ(request.max_tokens, c.max_tokens);
    EXPECT_EQ(request.temperature, c.temperature);
    EXPECT_EQ(request.top_p, 0.95);
    EXPECT_TRUE(request.keep);
    EXPECT_TRUE(request.require_action);
    // no_live follows office mode in every row.
    EXPECT_EQ(request.no_live, c.office);
    // Catalog text 131 appears only in the office reply without a planner note.
    EXPECT_EQ(request.suffix.find(catalog_text(131)) != std::string::npos, c.office_text);
    // The planner note, when present, is the last text of the suffix.
    EXPECT_TRUE(ends_with(request.suffix, c.note));
  }
}

// Event replies and praise ask the brain for an action in the web game, while office replies never
// do. require_action stays true throughout.
TEST(CompanionPrompt, EventRepliesAskForAnActionOnlyInTheWebGame) {
  struct Case {
    const char* game;
    bool office;
    const char* source;
    bool praise;
    bool action;
  } cases[] = {
      {"pimlet_web", false, "event", false, true}, {"pimlet_web", false, "voice", false, false},
      {"pimlet_web", false, "text", true, true},   {"tallyhall", true, "event", false, false},
      {"tallyhall", true, "voice", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.game) + " " + c.source);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options(c.game));
    runtime->office_mode = c.office;
    CompanionRuntime::Active reply = reply_to(u"WORLD EVENT");
    reply.source = c.source;
    reply.praise = c.praise;
    const brain::ChatRequest request = request_of(*runtime, std::move(reply));
    EXPECT_EQ(request.action, c.action);
    EXPECT_TRUE(request.require_action);
    // Plan streaming is on only for a non-office reply that is neither an event nor praise, e.g. a
    // web voice reply.
    EXPECT_EQ(runtime->active->plan_streaming, !c.office && std::string(c.source) != "event" && !c.praise);
  }
}

// A pointed follow-up ends with the emotions block and a bond word. Trust or affection at 0.55 or
// more gives a close bond, while 0.5 in both gives a guarded one. The cases fix the cutoff only
// between those values.
TEST(CompanionPrompt, PointedQuestionsEndWithTheBond) {
  struct Case {
    double trust;
    double affection;
    const char* tail;
  } cases[] = {
      {0.6, 0.1, ". Close bond.\n"},
      {0.55, 0.0, ". Close bond.\n"},
      {0.1, 0.55, ". Close bond.\n"},
      {0.5, 0.5, ". Guarded bond.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    set_level(runtime->emotions, u"trust", c.trust);
    set_level(runtime->emotions, u"affection", c.affection);
    CompanionRuntime::Active reply = reply_to(u"good");
    reply.pointing_followup = true;
    const brain::ChatRequest request = request_of(*runtime, std::move(reply));
    EXPECT_TRUE(ends_with(request.suffix, "\nCURRENT EMOTIONS\n" + runtime->emotions_text() + c.tail))
        << request.suffix;
  }
}

TEST(CompanionPrompt, AStruckCompanionRepeatsOnlyShortWords) {
  // 100 and 101 UTF-16 units sit on either side of the echo limit checked below.
  for (const std::size_t units : {std::size_t{100}, std::size_t{101}}) {
    for (const bool pleading : {false, true}) {
      CompanionRuntimeRig rig;
      auto runtime = rig.build(CompanionRuntimeRig::options());
      runtime->betrayed = true;
      runtime->pleading = pleading;
      const std::u16string words(units, u'a');
      // Temporary reply passed straight in; `request_of` moves it into `active`.
      const brain::ChatRequest request = request_of(*runtime, reply_to(words));
      const std::string plea =
          std::string(catalog_text(26)) + (pleading ? "Beg them to stop." : "Ask them to stop hurting you.") + "\n";
      const std::string said = "HUMAN\n" + js_text::utf16_to_utf8(words) + "\n";
      // A struck companion's suffix ends with catalog text 26 and the plea. The player's words
      // follow only at 100 units or fewer; at 101 they are left out.
      EXPECT_TRUE(ends_with(request.suffix, units == 100 ? plea + said : plea)) << units << request.suffix;
      // Betrayal fixes temperature at 0.5 whether or not the companion is pleading.
      EXPECT_EQ(request.temperature, 0.5);
    }
  }
}

// A backstory question sends the recalled passage as `human`. When the turn's context already
// holds that passage, `human` still carries it, but the suffix does not repeat it.
TEST(CompanionPrompt, ARecalledStoryIsNotRepeatedButStillSent) {
  CompanionRuntimeRig rig;
  const std::u16string question = u"Tell me a story";
  CachedMemoryStore& store = rig.conversation->memory_store();
  ASSERT_NE(store.find_backstory(question), nullptr);

  auto runtime = rig.build(CompanionRuntimeRig::options());
  const brain::ChatRequest told = request_of(*runtime, reply_to(question));
  ASSERT_FALSE(told.human.empty());
  // First telling: the passage is written into the suffix as well.
  EXPECT_NE(told.suffix.find(told.human), std::string::npos);

  // The same passage standing in the turn's context.
  MemoryRecord* next = store.find_backstory(question);
  ASSERT_NE(next, nullptr);
  // Recalling updates the record's recall order, which would make this story the most recent one.
  const std::u16string passage = store.recall_backstory(*next);
  CompanionRuntime::Active reply = reply_to(question);
  reply.turn->context = u"SCENE\n" + passage;
  // The recall just above made this story the most recent one; find it again by turning it back.
  next->recallOrder = -1;
  const brain::ChatRequest kept = request_of(*runtime, std::move(reply));
  EXPECT_EQ(kept.human, js_text::utf16_to_utf8(passage));
  EXPECT_EQ(kept.suffix.find(kept.human), std::string::npos);
}

// A chat the brain refuses leaves the reply without a ticket, waiting for text, with its request
// id queued for retry. Ticks retry only once the brain stops running. `chats` records every
// attempt, refused ones included.
TEST(CompanionPrompt, ARefusedChatIsRetriedOnceTheBrainIsFree) {
  CompanionRuntimeRig rig;
  // The conversation is rebuilt so its brain starts in the running state.
  rig.conversation_rig.brain_script.running = true;
  rig.conversation = rig.conversation_rig.build();
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->refuse_chats = true;
  runtime->active = reply_to(u"fetch the stick");
  runtime->generate_reply(*runtime->active, u"fetch the stick", 2000);
  EXPECT_EQ(runtime->active->ticket, 0u);
  EXPECT_TRUE(runtime->active->awaiting_text);
  EXPECT_EQ(runtime->retry_request_id, "game:1");

  // Busy still: nothing is asked.
  runtime->refuse_chats = false;
  // The brain is still running, so the tick does not retry and the count stays at the one refused
  // attempt.
  runtime->tick(2100);
  EXPECT_EQ(runtime->chats.size(), 1u);

  rig.conversation_rig.brain->stop_running();
  // Now free, the brain gets the same line again, the reply gets a ticket and the retry id clears.
  runtime->tick(2200);
  ASSERT_EQ(runtime->chats.size(), 2u);
  EXPECT_EQ(runtime->chats[1].line, "SCENE\nHUMAN\nfetch the stick");
  EXPECT_NE(runtime->active->ticket, 0u);
  EXPECT_EQ(runtime->retry_request_id, "");
  // A sent chat is not retried.
  runtime->tick(2300);
  EXPECT_EQ(runtime->chats.size(), 2u);

  // A later reply takes the place of the one waiting: its retry is dropped.
  runtime->refuse_chats = true;
  runtime->active = reply_to(u"sit", "game:2");
  runtime->generate_reply(*runtime->active, u"sit", 2400);
  EXPECT_EQ(runtime->retry_request_id, "game:2");
  runtime->refuse_chats = false;
  runtime->active = reply_to(u"down", "game:3");
  // The active reply is now game:3, so the tick drops game:2's retry without asking. The three
  // chats are the two for game:1 and the refused one for game:2.
  runtime->tick(2500);
  EXPECT_EQ(runtime->retry_request_id, "");
  EXPECT_EQ(runtime->chats.size(), 3u);
}

TEST(CompanionPrompt, AChatRefusedWhileTheBrainIsFreeIsAskedOnABoundedSchedule) {
  // Before, each 10 ms tick asked again, recalling the story and queuing a memory save every time.
  CompanionRuntimeRig rig;
  // Retries while the brain is free come on a bounded schedule and reuse the first recall.
  auto runtime = rig.build(CompanionRuntimeRig::options());
  const std::u16string question = u"Tell me a story";
  MemoryRecord* story = rig.conversation->memory_store().find_backstory(question);
  ASSERT_NE(story, nullptr);
  runtime->refuse_chats = true;
  runtime->active = reply_to(question);
  runtime->generate_reply(*runtime->active, question, 2000);
  ASSERT_EQ(runtime->chats.size(), 1u);
  const std::string passage = runtime->chats[0].human;
  ASSERT_FALSE(passage.empty());
  const double recalled = story->recallOrder;

  // Ninety-nine ticks 10 ms apart must give between 2 and 10 attempts in total, the first
  // included.
  for (double now = 2010; now <= 3000; now += 10) runtime->tick(now);
  EXPECT_LE(runtime->chats.size(), 10u);
  EXPECT_GE(runtime->chats.size(), 2u);
  // Recalled, and so saved, once only.
  EXPECT_EQ(story->recallOrder, recalled);
  EXPECT_EQ(runtime->active->ticket, 0u);

  // The brain takes chats again: the reply goes out within the longest wait, with the same story.
  runtime->refuse_chats = false;
  const std::size_t asked = runtime->chats.size();
  // Ticks at most 1000 ms past the refusals, stopping once a ticket is issued.
  for (double now = 3010; now <= 4010 && runtime->active->ticket == 0; now += 10) runtime->tick(now);
  EXPECT_NE(runtime->active->ticket, 0u);
  // Exactly one more chat: the accepted one.
  ASSERT_EQ(runtime->chats.size(), asked + 1);
  EXPECT_EQ(runtime->chats.back().human, passage);
  EXPECT_EQ(runtime->chats.back().line, "SCENE\nHUMAN\nTell me a story");
  EXPECT_EQ(story->recallOrder, recalled);
  EXPECT_EQ(runtime->retry_request_id, "");
}

// --- streaming ---

// A reply opened on the game speech, its text asked of the brain.
CompanionRuntime::Active& open_reply(CompanionRuntimeProbe& runtime, std::u16string words = u"hello") {
  // Opens a reply with an "assistant_start" message, then asks the brain for it. The returned
  // reference points into `runtime.active` and is valid only while that reply stays active.
  runtime.begin_reply(reply_to(std::move(words)), {{"type", "assistant_start"}}, 2000);
  runtime.generate_reply(*runtime.active, runtime.active->utterance, 2000);
  return *runtime.active;
}

std::vector<std::u16string> spoken_segments(const CompanionRuntimeRig& rig) {
  std::vector<std::u16string> texts;
  // `fed` holds every item given to the fake speech engine, so this filters for spoken text alone.
  for (const ResponseItem& item : rig.conversation_rig.speech->fed) {
    // Game speech streams run under response ids from 2,000,000 on; below are the jar's own.
    if (item.kind == ResponseItem::speech && item.reply_id > 2000000) texts.push_back(item.text);
  }
  return texts;
}

// Events arrive on another thread and are held in the mailbox. Only a tick on the test thread
// turns them into deltas and speech.
TEST(CompanionStream, PiecesFromTheBrainThreadReachThePageAndTheVoice) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  open_reply(*runtime);
  ASSERT_EQ(runtime->callbacks.size(), 1u);
  // The callback is copied into the thread. Id 501 and the empty view are enough for the mailbox.
  std::thread brain([callback = runtime->callbacks[0]] {
    const brain::ReplyView view;
    callback(501, brain::Event::started, "", view);
    // The first piece is the ACT/SAY header, and only the text after "SAY:" is spoken.
    for (const char* piece : {"ACT:N:-\nSAY:", "Hi", " there, friend. I smell cheese.", " More"}) {
      callback(501, brain::Event::text, piece, view);
    }
    callback(501, brain::Event::done, "", view);
  });
  // Joining first means every event is in the mailbox before it is inspected under its lock.
  brain.join();
  {
    std::lock_guard lock(runtime->mailbox->lock);
    EXPECT_TRUE(runtime->mailbox->finished);
  }
  rig.sent.clear();
  // Tick at 2600 against the start at 2000, hence first_token_ms 600.
  runtime->tick(2600);
  EXPECT_EQ(runtime->active->first_token_ms, 600);
  EXPECT_TRUE(runtime->active->speech_streamed);
  const std::vector<Json> deltas = of_type(rig, "assistant_delta");
  ASSERT_FALSE(deltas.empty());
  // The last delta's "text" carries the whole spoken text parsed so far.
  EXPECT_EQ(deltas.back()["text"], js_text::utf16_to_utf8(runtime->active->parser->spoken()));
  const std::vector<std::u16string> segments = spoken_segments(rig);
  ASSERT_FALSE(segments.empty());
  // Speech starts at "Hi", so the header never reaches the voice.
  EXPECT_EQ(segments.front().substr(0, 2), u"Hi");
  EXPECT_EQ(runtime->active->chunks_spoken, segments.size());
  {
    std::lock_guard lock(runtime->mailbox->lock);
    // The tick drained every queued piece.
    EXPECT_TRUE(runtime->mailbox->pieces.empty());
  }
}

// The same path through a real response handle backed by a fake brain runtime, with `real_brain`
// set on the probe.
TEST(CompanionStream, ThroughTheBrainHandle) {
  auto fake_runtime = std::make_unique<test::FakeBrainRuntime>();
  test::FakeBrainRuntime* fake = fake_runtime.get();
  fake->set_pieces({"ACT:N:-\nSAY:", "Coming, ", "friend. Stay close."});
  test::ConversationRig conversation_rig;
  Conversation::Engines engines;
  engines.brain = [&](const Conversation::Config&) {
    return std::make_unique<ResponseBrain>(std::make_unique<brain::Response>(std::move(fake_runtime)));
  };
  engines.speech = [](const Conversation::Config&) {
    return std::make_unique<test::FakeSpeech>(test::FakeSpeech::Script{});
  };
  // Long install wait so loading the brain cannot time out during the test.
  engines.limits.install_wait_ms = 60000;
  auto conversation = std::make_unique<Conversation>(conversation_rig.config, std::move(engines));

  std::vector<Json> sent;
  GameRuntime::Deps deps;
  deps.conversation = conversation.get();
  // Captures every message the runtime sends to the page.
  deps.send = [&](Json message) { sent.push_back(std::move(message)); };
  auto runtime = std::make_unique<CompanionRuntimeProbe>(std::move(deps), CompanionRuntimeRig::options(), 1000);
  runtime->real_brain = true;
  runtime->begin_reply(reply_to(u"come here"), {{"type", "assistant_start"}}, 2000);
  runtime->generate_reply(*runtime->active, u"come here", 2000);
  ASSERT_NE(runtime->active->ticket, 0u);
  // Blocks until the fake has run one chat to its end.
  fake->wait_chats_finished(1);
  {
    // The worker counts the chat finished only after its last event.
    std::lock_guard lock(runtime->mailbox->lock);
    EXPECT_TRUE(runtime->mailbox->finished);
  }
  // The tick drains the worker's pieces, and the parser keeps only the SAY text.
  runtime->tick(2500);
  EXPECT_EQ(runtime->active->parser->spoken(), u"Coming, friend. Stay close.");
  // The runtime is destroyed before the conversation, since its deps hold a raw pointer to it.
  runtime.reset();
  conversation.reset();
}

// Each delta is sent to the page once, and only whole speakable pieces are voiced. "Good boy. And"
// voices "Good boy." and holds " And". Two letters wait. Digits and punctuation alone are never
// voiced. A long first clause is cut after the ninth word with a comma added.
TEST(CompanionStream, DeltasAndChunks) {
  struct Case {
    const char* what;
    std::u16string delta;
    std::vector<std::u16string> spoken;
  } cases[] = {
      {"two letters wait", u"Hi", {}},
      {"a sentence is spoken", u"Good boy. And", {u"Good boy."}},
      {"punctuation and digits are never spoken", u"123. ... 45! And", {}},
      {"a long first clause is cut after a word",
       u"one two three four five six seven eight nine ten eleven twelve thirteen fourteen",
       {u"one two three four five six seven eight nine,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    CompanionRuntime::Active& reply = open_reply(*runtime);
    rig.sent.clear();
    runtime->stream_delta(reply, c.delta);
    EXPECT_EQ(spoken_segments(rig), c.spoken);
    // `chunks_spoken` counts the segments given to the voice.
    EXPECT_EQ(reply.chunks_spoken, c.spoken.size());
    const std::vector<Json> deltas = of_type(rig, "assistant_delta");
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0]["delta"], js_text::utf16_to_utf8(c.delta));
    EXPECT_EQ(deltas[0]["requestId"], "game:1");
    // One "assistant_speaking" message goes out per spoken chunk.
    EXPECT_EQ(of_type(rig, "assistant_speaking").size(), c.spoken.size());
  }

  // An empty delta sends nothing.
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  CompanionRuntime::Active& reply = open_reply(*runtime);
  rig.sent.clear();
  // An empty delta sends neither a delta nor speech.
  runtime->stream_delta(reply, u"");
  EXPECT_TRUE(rig.sent.empty());
}

// `reply_failed` reports each chunk by speech serial and index, with an empty message meaning
// success. Once the reply is finished and every spoken chunk is reported, it completes.
TEST(CompanionStream, ChunkReportsCompleteTheReply) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  CompanionRuntime::Active& reply = open_reply(*runtime);
  const std::uint64_t serial = reply.speech_serial;
  runtime->stream_delta(reply, u"Good boy. Good dog. And");
  // Two sentences spoken and " And" held, so two chunks must be reported.
  ASSERT_EQ(reply.chunks_spoken, 2u);
  reply.finished = true;
  reply.final_text = "Good boy. Good dog.";
  rig.sent.clear();

  // A report for another serial is ignored apart from advancing the clock.
  runtime->reply_failed(serial - 1, 0, "TTS failed", 3000);
  EXPECT_EQ(runtime->active->chunks_done, 0u);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(runtime->clock, 3000);

  runtime->reply_failed(serial, 0, "", 3100);
  ASSERT_TRUE(runtime->active.has_value());
  EXPECT_EQ(runtime->active->chunks_done, 1u);
  EXPECT_TRUE(rig.sent.empty());

  // The last chunk completes the reply: "assistant_complete", then speaking false, and the active
  // reply is cleared. The final text is kept as a visit line, and contexts are prepared once.
  runtime->reply_failed(serial, 1, "", 3200);
  EXPECT_FALSE(runtime->active.has_value());
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"assistant_complete", "assistant_speaking"}));
  EXPECT_EQ(rig.sent[0]["requestId"], "game:1");
  EXPECT_EQ(rig.sent[1]["active"], false);
  ASSERT_TRUE(runtime->speaking.has_value());
  EXPECT_EQ(runtime->speaking->text, u"Good boy. Good dog.");
  EXPECT_TRUE(runtime->speaking->visit_line);
  EXPECT_EQ(runtime->contexts_prepared, 1);
}

// Three chunks with two failing: only the first error goes to the page. The reply still completes
// once after the last chunk and keeps no speaking record.
TEST(CompanionStream, FailuresAreReportedOnce) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  CompanionRuntime::Active& reply = open_reply(*runtime);
  const std::uint64_t serial = reply.speech_serial;
  runtime->stream_delta(reply, u"Good boy. Good dog. Sit. And");
  reply.finished = true;
  rig.sent.clear();
  runtime->reply_failed(serial, 0, "TTS failed", 3000);
  runtime->reply_failed(serial, 1, "engine lost", 3100);
  EXPECT_EQ(of_type(rig, "assistant_error"),
            (std::vector<Json>{{{"type", "assistant_error"}, {"requestId", "game:1"}, {"message", "TTS failed"}}}));
  runtime->reply_failed(serial, 2, "", 3200);
  EXPECT_FALSE(runtime->active.has_value());
  // A reply that failed leaves no record for its playback.
  EXPECT_FALSE(runtime->speaking.has_value());
  EXPECT_EQ(of_type(rig, "assistant_complete").size(), 1u);
}

// First audio is timed once per reply, and only for its own serial. 2500 − 2000 gives
// requestToAudioMs 500, and 2500 − 1500 gives closeToAudioMs 1000.
TEST(CompanionStream, FirstAudioIsTimedOnce) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  CompanionRuntime::Active& reply = open_reply(*runtime);
  reply.turn_closed_at = 1500;
  rig.sent.clear();
  // Wrong serial: nothing is sent.
  runtime->turn_timing(reply.speech_serial + 1, 2400);
  EXPECT_TRUE(rig.sent.empty());
  runtime->turn_timing(reply.speech_serial, 2500);
  // A second report for the same serial sends nothing more.
  runtime->turn_timing(reply.speech_serial, 2600);
  EXPECT_EQ(
      rig.sent,
      (std::vector<Json>{
          {{"type", "turn_timing"}, {"requestId", "game:1"}, {"requestToAudioMs", 500}, {"closeToAudioMs", 1000}}}));
  EXPECT_EQ(reply.first_audio_at, 2500);

  CompanionRuntimeRig open_rig;
  auto unclosed = open_rig.build(CompanionRuntimeRig::options());
  CompanionRuntime::Active& other = open_reply(*unclosed);
  // With no turn-close time set, closeToAudioMs is null.
  unclosed->turn_timing(other.speech_serial, 2100);
  EXPECT_TRUE(open_rig.sent.back()["closeToAudioMs"].is_null());
}

// `speak_fast` skips the brain. It sends "assistant_done" with route "fast" and wallMs 2300 − 2000
// = 300, and voices the line as one chunk.
TEST(CompanionStream, SpeakFast) {
  struct Case {
    const char* what;
    std::u16string line;
    std::string reason;
    bool event_line;
  } cases[] = {
      {"a line", u"Right here.", "ready", true},
      {"a sniff report", u"Smells like rain.", "sniff_report", false},
      {"an empty line", u"", "ready", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    runtime->begin_reply(reply_to(u"where are you"), {{"type", "assistant_start"}}, 2000);
    rig.sent.clear();
    const std::uint64_t serial = runtime->active->speech_serial;
    runtime->speak_fast(*runtime->active, c.line, c.reason, "happy", 2300);
    // A spoken line completes once the voice has reported its one chunk.
    EXPECT_EQ(runtime->active.has_value(), !c.line.empty());
    if (!c.line.empty()) runtime->reply_failed(serial, 0, "", 2400);
    EXPECT_FALSE(runtime->active.has_value());
    ASSERT_FALSE(rig.sent.empty());
    EXPECT_EQ(rig.sent[0], (Json{{"type", "assistant_done"},
                                 {"requestId", "game:1"},
                                 {"text", js_text::utf16_to_utf8(c.line)},
                                 {"metrics", {{"route", "fast"}, {"reason", c.reason}, {"wallMs", 300}}}}));
    EXPECT_EQ(of_type(rig, "assistant_complete").size(), 1u);
    EXPECT_EQ(spoken_segments(rig), c.line.empty() ? std::vector<std::u16string>{} : std::vector{c.line});
    // Only the "ready" row with a non-empty line is noted as a world event prefixed "Pimlet: "; a
    // sniff report is not.
    const bool noted = !runtime->world.events().empty() && runtime->world.events().back() == u"Pimlet: " + c.line;
    EXPECT_EQ(noted, c.event_line);
    ASSERT_TRUE(runtime->speaking.has_value());
    // Fast lines are recorded as speaking but not as visit lines.
    EXPECT_FALSE(runtime->speaking->visit_line);
    EXPECT_EQ(runtime->speaking->reason, c.reason);
  }
}

TEST(CompanionStream, SpeakFastDropsLinesTheCompanionMayNotSay) {
  // A dropped line ends the reply opened for it, or that reply would hold back every later line; a
  // cancelled reply is already ending, and after the stop nothing is sent.
  struct Case {
    const char* what;
    bool player_dead;
    bool stopped;
    bool companion_dead;
    bool cancelled;
    bool fall_reaction;
    bool spoken;
    bool failed;
  } cases[] = {
      {"ready", false, false, false, false, false, true, false},
      {"not ready", true, false, false, false, false, false, true},
      {"not ready, but the player fell", true, false, false, false, true, true, false},
      {"stopped", false, true, false, false, true, false, false},
      {"companion dead", false, false, true, false, true, false, true},
      {"cancelled", false, false, false, true, false, false, false},
  };
  // From the rows: a dead player blocks the line unless it is a fall reaction. A dead companion
  // fails even a fall reaction. After a stop, or on a cancelled reply, nothing is sent and the
  // reply stays open and unfinished.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    runtime->begin_reply(reply_to(u"hey"), {{"type", "assistant_start"}}, 2000);
    runtime->active->fall_reaction = c.fall_reaction;
    runtime->active->cancelled = c.cancelled;
    runtime->player_dead = c.player_dead;
    runtime->stopped = c.stopped;
    runtime->companion_dead = c.companion_dead;
    rig.sent.clear();
    runtime->speak_fast(*runtime->active, u"Oh no!", "fall", "quiet", 2100);
    EXPECT_EQ(of_type(rig, "assistant_done").size(), c.spoken ? 1u : 0u);
    const std::vector<Json> errors = of_type(rig, "assistant_error");
    ASSERT_EQ(errors.size(), c.failed ? 1u : 0u);
    // A failed line reports an error for its request and ends the reply.
    if (c.failed) {
      EXPECT_EQ(errors[0]["requestId"], "game:1");
      EXPECT_FALSE(runtime->active.has_value());
      continue;
    }
    if (!c.spoken) EXPECT_TRUE(rig.sent.empty());
    ASSERT_TRUE(runtime->active.has_value());
    // Only a spoken line marks the reply as fast-routed and finished.
    EXPECT_EQ(runtime->active->fast_route, c.spoken);
    EXPECT_EQ(runtime->active->finished, c.spoken);
  }
}

// In office mode no delta goes out until the planned actions are dispatched. The bind result
// decides whether the first message is "companion_actions" or a rejection carrying the bind error.
TEST(CompanionStream, TheOfficeSpeaksOnlyOnceItsActionsAreOut) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options("tallyhall"));
    runtime->office_mode = true;
    // The binding returns an office_sit action unless `bind_error` is set, which forces rejection.
    runtime->bound = Json::array({{{"id", "office_sit"}}});
    if (fails) runtime->bind_error = "Unknown target o9";
    CompanionRuntime::Active& reply = open_reply(*runtime, u"sit down");
    reply.turn_id = "v1";
    reply.repeat_count = 1;
    rig.sent.clear();
    // Queues a piece directly under the mailbox lock, as the brain thread would.
    const auto post = [&](const char* piece) {
      std::lock_guard lock(runtime->mailbox->lock);
      runtime->mailbox->pieces.emplace_back(piece);
    };
    post("ACT:N:-\n");
    runtime->tick(2100);
    // A header with no SAY text yet sends nothing.
    EXPECT_TRUE(rig.sent.empty());
    post("SAY:Sitting down now. Done");
    runtime->tick(2200);
    post(" and done.");
    runtime->tick(2300);
    const Strings types = rig.types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), fails ? "game_action_rejected" : "companion_actions");
    EXPECT_EQ(runtime->active->plan_rejected, fails);
    EXPECT_EQ(runtime->active->planner_dispatched, !fails);
    EXPECT_EQ(runtime->active->dispatched_plan.has_value(), !fails);
    EXPECT_EQ(runtime->action_batch.has_value(), !fails);
    if (fails) EXPECT_EQ(rig.sent[0]["message"], "Unknown target o9");
    // The early plan is tried once; the speech goes on either way.
    EXPECT_EQ(std::count(types.begin(), types.end(), types.front()), 1);
    // One delta for each tick that carried SAY text, at 2200 and 2300.
    EXPECT_EQ(of_type(rig, "assistant_delta").size(), 2u);
  }
}

}  // namespace
}  // namespace pimlet
