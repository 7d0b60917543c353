/*
 * Tests the brain Response facade by polling it on the test thread, as a transport thread would,
 * over either a scripted FakeBrainRuntime or a runtime configuration pointing at a missing or
 * "fake:" model directory. FacadeRig registers a wake callback through Response::set_wake and
 * blocks on a condition variable between polls, so each test waits for results without sleeping.
 * The tests cover how a jar reply and a game chat exclude each other, the conversions from worker
 * results and requests to facade types, and ticket numbering for tasks and typing. They also cover
 * the wake registry, configuration checks before start-up, and model loads that fail and are
 * retried on each request.
 */
#include "brain/facade/brain_response.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/failure.h"
#include "tests/support/fake_brain_runtime.h"
#include "tests/support/gemma_tokenizer_fixture.h"
#include "text/js_string.h"

namespace pimlet::brain {
namespace {

namespace fs = std::filesystem;
using test::FakeBrainRuntime;

// Reduces an event list to its kind numbers, so a whole sequence can be checked with one equality.
std::vector<std::uint32_t> kinds(const std::vector<ResponseItem>& events) {
  std::vector<std::uint32_t> out;
  for (const ResponseItem& item : events) out.push_back(item.kind);
  return out;
}

// Builds a jar request with kind 1 whose text is converted from UTF-8 to UTF-16; every other field
// keeps its default.
ResponseRequest request(std::string_view text) {
  ResponseRequest r;
  r.text = js_text::utf8_to_utf16(text);
  r.kind = 1;
  return r;
}

ChatRequest chat_request(std::string line) {
  ChatRequest r;
  r.line = std::move(line);
  return r;
}

using test::failure;

// A facade with its wake callback set through the registry, polled on this thread.
class FacadeRig {
 public:
  // The callback captures this, and std::mutex makes the rig neither copyable nor movable;
  // scripted only works through guaranteed copy elision, which also keeps the captured pointer
  // valid.
  explicit FacadeRig(std::unique_ptr<Response> response) : response_(std::move(response)) {
    Response::set_wake(response_.get(), [this] {
      std::lock_guard lock(lock_);
      ++wakes_;
      woken_.notify_all();
    });
  }
  // The raw pointer is handed out before ownership moves into Response, so a test can still hold
  // and release the fake while the facade owns it.
  static FacadeRig scripted(FakeBrainRuntime*& fake) {
    auto runtime = std::make_unique<FakeBrainRuntime>();
    fake = runtime.get();
    return FacadeRig(std::make_unique<Response>(std::move(runtime)));
  }

  Response& response() { return *response_; }
  int first_outputs() const { return first_outputs_; }

  // Calls take repeatedly until it yields an engaged value. The wake count is read before take
  // runs unlocked, so a wake that arrives during take changes the count and the wait returns at
  // once instead of missing it.
  template <typename Take>
  auto await(Take take) {
    std::unique_lock lock(lock_);
    for (;;) {
      const std::uint64_t seen = wakes_;
      lock.unlock();
      auto value = take();
      lock.lock();
      if (value) return std::move(*value);
      woken_.wait(lock, [&] { return wakes_ != seen; });
    }
  }

  // Polls until the jar reply's result comes back; every event on the way is kept.
  Result collect(std::vector<ResponseItem>& events, std::vector<std::string>& errors) {
    // Each poll appends its events, records any non-empty error and counts a first-output flag;
    // the loop ends on the first poll that carries a result.
    return await([&]() -> std::optional<Result> {
      Polled polled = response_->poll({});
      for (ResponseItem& item : polled.events) events.push_back(std::move(item));
      if (!polled.error.empty()) errors.push_back(polled.error);
      if (polled.has_first_output) ++first_outputs_;
      return std::move(polled.result);
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable woken_;
  // Only ever grows; await compares it against the value it saw before polling.
  std::uint64_t wakes_ = 0;
  int first_outputs_ = 0;
  std::unique_ptr<Response> response_;
};

TEST(BrainResponse, GameChatsAreRefusedWhileAJarReplyIsActive) {
  FakeBrainRuntime* fake = nullptr;
  FacadeRig rig = FacadeRig::scripted(fake);
  // Holding the fake keeps the jar reply running, and wait_held makes sure it really is running
  // before the game chat is tried.
  fake->hold();
  ASSERT_EQ(rig.response().start(request("hi"), chat_request("hi")).ticket, 1u);
  fake->wait_held();
  bool called = false;
  // A refused chat returns ticket 0, and its callback must never run.
  EXPECT_EQ(rig.response().chat(chat_request("game"),
                                [&](std::uint64_t, Event, std::string_view, const ReplyView&) {
                                  called = true;
                                  return true;
                                }),
            0u);
  fake->release();
  std::vector<ResponseItem> events;
  std::vector<std::string> errors;
  EXPECT_EQ(rig.collect(events, errors).outcome, Result::completed);
  EXPECT_FALSE(called);

  // Once the jar reply is collected the game chat runs, with its own callback and no ring.
  std::vector<Event> seen;
  std::string last_view;
  // The game chat gets ticket 2 because chats and jar replies share one ticket counter, so the jar
  // reply's ticket 1 is already used.
  const std::uint64_t ticket = rig.response().chat(
      chat_request("game"), [&](std::uint64_t t, Event event, std::string_view, const ReplyView& view) {
        EXPECT_EQ(t, 2u);
        seen.push_back(event);
        last_view = std::string(view.text);
        return true;
      });
  EXPECT_EQ(ticket, 2u);
  // A game chat result does not arrive through poll; it is taken straight from the worker, and the
  // poll at the end confirms that no result was queued for the facade.
  const Result game = rig.await([&]() -> std::optional<Result> {
    std::optional<llama::Worker::ChatResult> result = rig.response().implementation().worker().take_result();
    if (!result) return std::nullopt;
    return to_result(std::move(*result));
  });
  EXPECT_EQ(game.reply.text, "Hello there.");
  EXPECT_EQ(seen, (std::vector<Event>{Event::started, Event::text, Event::text, Event::done}));
  EXPECT_EQ(last_view, "Hello there.");
  EXPECT_FALSE(rig.response().poll({}).result);
}

TEST(BrainResponse, AJarReplyCannotStartWhileAGameChatHoldsTheSlot) {
  FakeBrainRuntime* fake = nullptr;
  FacadeRig rig = FacadeRig::scripted(fake);
  fake->hold();
  ASSERT_EQ(rig.response().chat(chat_request("game"), nullptr), 1u);
  fake->wait_held();
  // The refused start gets ticket 0 but still a stream number and a sequence of events carrying
  // the error.
  const Started started = rig.response().start(request("hi"), chat_request("hi"));
  EXPECT_EQ(started.ticket, 0u);
  EXPECT_EQ(started.stream, 1u);
  EXPECT_EQ(started.error, "Response worker unavailable");
  EXPECT_EQ(kinds(started.events), (std::vector<std::uint32_t>{0, 10, 9, 11, 12}));
  fake->release();
}

TEST(BrainResponse, ChatResultConversion) {
  struct Case {
    std::uint32_t status;
    std::exception_ptr error;
    std::uint32_t outcome;
    std::string message;
  };
  // Status 0 maps to completed, 1 to cancelled, and any other value to failed. The message comes
  // from a std::exception's what(), is "unknown error" for any other thrown type, and is empty
  // when nothing was thrown. memory_error is converted the same way in every case.
  const Case cases[] = {
      {0, nullptr, Result::completed, ""},
      {1, nullptr, Result::cancelled, ""},
      {2, std::make_exception_ptr(std::runtime_error("model fell over")), Result::failed, "model fell over"},
      {3, nullptr, Result::failed, ""},
      {7, std::make_exception_ptr(42), Result::failed, "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    llama::Worker::ChatResult worker;
    worker.ticket = 5;
    worker.status = c.status;
    worker.error = c.error;
    worker.memory_error = std::make_exception_ptr(std::logic_error("over budget"));
    worker.reply.text = "Woof.";
    worker.reply.prefill = {12, 8};
    worker.reply.state_reason = "sleep changed";
    worker.reply.from_typing = true;
    const Result result = to_result(std::move(worker));
    EXPECT_EQ(result.ticket, 5u);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.message);
    EXPECT_EQ(result.memory_error, "over budget");
    EXPECT_EQ(result.reply.text, "Woof.");
    EXPECT_EQ(result.reply.prefill, (std::pair<std::uint64_t, std::uint64_t>{12, 8}));
    EXPECT_EQ(result.reply.state_reason, "sleep changed");
    EXPECT_TRUE(result.reply.from_typing);
  }
}

TEST(BrainResponse, TaskKindConversion) {
  // Kinds 0 to 4 pass through unchanged, while 5 and 9 both become 2.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 2}, {9, 2}};
  for (const auto& [kind, expected] : cases) {
    llama::Worker::TaskResult worker = llama::Worker::TaskResult::closed(3, kind);
    worker.control = {409, "game lease lost"};
    const TaskResult result = to_task_result(std::move(worker));
    EXPECT_EQ(result.kind, expected) << kind;
    EXPECT_EQ(result.review.reason, "worker closed");
    EXPECT_EQ(result.control, (LeaseReply{409, "game lease lost"}));
  }
}

TEST(BrainResponse, ChatRequestConversion) {
  struct Case {
    const char* name;
    std::optional<TurnContext> context;
    bool has_context;
    std::optional<llama::Heard> heard;
  };
  // A heard reply appears only when the context's reference string is non-empty, and it carries
  // the context's weight.
  const Case cases[] = {
      {"no context", std::nullopt, false, std::nullopt},
      {"context without a heard reply", TurnContext{"a ball", "", 0.5}, true, std::nullopt},
      {"context with a heard reply", TurnContext{"a ball", "native:3", 0.5}, true, llama::Heard{"native:3", 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest request = chat_request("fetch");
    request.suffix = "suffix";
    request.extra = "extra";
    request.context = c.context;
    request.reference = "native:4";
    request.max_tokens = 90;
    request.no_live = true;
    request.seed = 7;
    const llama::Session::Chat chat = to_chat(std::move(request));
    EXPECT_EQ(chat.line, "fetch");
    EXPECT_EQ(chat.suffix, "suffix");
    EXPECT_EQ(chat.extra, "extra");
    EXPECT_EQ(chat.reference, "native:4");
    EXPECT_EQ(chat.max_tokens, 90);
    // keep and a temperature of 0.7 are expected whatever the request holds.
    EXPECT_TRUE(chat.keep);
    EXPECT_TRUE(chat.no_live);
    EXPECT_EQ(chat.seed, 7u);
    EXPECT_EQ(chat.temperature, 0.7);
    EXPECT_EQ(chat.has_context, c.has_context);
    EXPECT_EQ(chat.context_words, c.has_context ? "a ball" : "");
    EXPECT_EQ(chat.heard.has_value(), c.heard.has_value());
    if (chat.heard && c.heard) {
      EXPECT_EQ(chat.heard->reference, c.heard->reference);
      EXPECT_EQ(chat.heard->weight, c.heard->weight);
    }
    const std::optional<llama::Session::TurnContext> typing = to_turn_context(c.context);
    EXPECT_EQ(typing.has_value(), c.has_context);
    if (typing) {
      EXPECT_EQ(typing->heard.has_value(), c.heard.has_value());
    }
  }
}

TEST(BrainResponse, TasksAndTypingGoThroughTheWorker) {
  FakeBrainRuntime* fake = nullptr;
  FacadeRig rig = FacadeRig::scripted(fake);
  Response& brain = rig.response();
  // Task tickets run from 1 to 6 across all six operations, in the order they were submitted.
  EXPECT_EQ(brain.review("mood", "text", 7), 1u);
  EXPECT_EQ(brain.review("verify", "text", 3), 2u);
  EXPECT_EQ(brain.reinstall(-2, std::nullopt), 3u);
  EXPECT_EQ(brain.reset("system"), 4u);
  EXPECT_EQ(brain.inspect_picture({1, 2}), 5u);
  EXPECT_EQ(brain.acquire_game("lease", "prompt", "tallyhall"), 6u);
  std::vector<TaskResult> results;
  for (int i = 0; i < 6; ++i) results.push_back(rig.await([&] { return brain.take_task_result(); }));
  // The fake's log records what reached the worker: the mood review is logged with 0 while the
  // verify review keeps its 3, and the picture entry logs the size of the two-element input.
  EXPECT_EQ(fake->work_log(), (std::vector<std::string>{"review:mood:0", "review:verify:3", "reinstall:-2", "reset",
                                                        "picture:2", "acquire:lease:tallyhall"}));
  const std::uint32_t expected_kinds[] = {2, 2, 0, 1, 3, 4};
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].ticket, i + 1);
    EXPECT_EQ(results[i].kind, expected_kinds[i]);
    EXPECT_TRUE(results[i].error.empty());
  }

  // Typing tickets start again at 1, separate from task tickets; the log shows the context words
  // and the typed text joined by "|" and marked soft.
  EXPECT_EQ(brain.typing("hel", true, TurnContext{"earlier", "", 1.0}), 1u);
  const Typing typing = rig.await([&] { return brain.take_typing(); });
  EXPECT_EQ(typing.ticket, 1u);
  EXPECT_FALSE(typing.typing.skipped);
  EXPECT_TRUE(typing.error.empty());
  EXPECT_EQ(fake->work_log().back(), "typing:earlier|hel:soft");
  EXPECT_TRUE(brain.loaded());
}

TEST(BrainResponse, SetWakeGoesThroughTheRegistry) {
  std::optional<Response> brain;
  brain.emplace(std::make_unique<FakeBrainRuntime>());
  std::mutex lock;
  std::condition_variable woken;
  int wakes = 0;
  // Registration is keyed by the handle's address, so it needs a live Response.
  Response::set_wake(&*brain, [&] {
    std::lock_guard hold(lock);
    ++wakes;
    woken.notify_all();
  });
  brain->review("a", "b", 0);
  {
    std::unique_lock hold(lock);
    woken.wait(hold, [&] { return wakes == 1; });
  }
  // After the callback is cleared, a direct worker wake must not reach the old callback, so the
  // count stays at 1.
  Response::set_wake(&*brain, nullptr);
  brain->implementation().worker().wake();
  EXPECT_EQ(wakes, 1);

  // A destroyed handle is unregistered (its address is only compared, never used).
  const Response* gone = &*brain;
  brain.reset();
  int stranger = 0;
  // Both the destroyed handle and an address that was never a Response must be rejected with
  // out_of_range.
  for (const Response* handle : {gone, reinterpret_cast<const Response*>(&stranger)}) {
    try {
      Response::set_wake(handle, [] {});
      ADD_FAILURE() << "an unregistered handle was accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
  }
}

class TempDir {
 public:
  // Two random_device draws make a fresh directory name, so a path built beneath it cannot already
  // exist.
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("pimlet-facade-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // remove_all takes an error_code so that cleanup failures are swallowed instead of thrown from
    // a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The tests pass an empty directory to get a configuration rejected, and a "fake:" prefix to
// select the fake model; the other fields are filled with plain values.
llama::RuntimeConfig config_for(std::string model_dir) {
  llama::RuntimeConfig config;
  config.model_dir = std::move(model_dir);
  config.system_text = "You are Pimlet, a small dog.";
  for (std::int32_t id = 0; id < 100; ++id) config.rows.push_back(id);
  config.tones = {10, 11};
  config.bans = {12};
  config.eos = {1};
  config.context = 4096;
  return config;
}

TEST(BrainResponse, ConfigurationIsCheckedBeforeAnythingStarts) {
  // Both checks throw from the constructor itself, before any request is made.
  llama::RuntimeConfig fallback = config_for("fake:/nowhere");
  fallback.fallback = true;
  EXPECT_EQ(failure([&] { Response brain(fallback); }),
            "Gemma fallback decoder is not available on llama.cpp (Config.fallback must be false)");
  llama::RuntimeConfig empty = config_for("");
  EXPECT_EQ(failure([&] { Response brain(empty); }), "Invalid Gemma runtime configuration");
}

// The real runtime under the facade: a missing model fails the request that needed it, and every
// later request tries the whole load again.
TEST(BrainResponse, MissingModelFailsEachRequestAndIsRetried) {
  TempDir folder;
  const std::string missing = (folder.path() / "models").string();
  FacadeRig rig(std::make_unique<Response>(config_for(missing)));
  const std::string message = "Gemma model directory not found: " + missing;

  ASSERT_EQ(rig.response().start(request("hi"), chat_request("hi")).ticket, 1u);
  std::vector<ResponseItem> events;
  std::vector<std::string> errors;
  const Result result = rig.collect(events, errors);
  EXPECT_EQ(result.outcome, Result::failed);
  EXPECT_EQ(result.error, message);
  EXPECT_FALSE(result.memory);
  // Compared with a successful start, the failed load yields these events through poll, and no
  // poll reports an error of its own.
  EXPECT_EQ(kinds(events), (std::vector<std::uint32_t>{10, 9, 11, 12}));
  EXPECT_TRUE(errors.empty());

  // Resets get task tickets 1 and 2 even though the jar reply used 1. Each reset fails with the
  // same load error, which shows that every request attempts the load again.
  for (std::uint64_t ticket : {1u, 2u}) {
    ASSERT_EQ(rig.response().reset(std::nullopt), ticket);
    const TaskResult task = rig.await([&] { return rig.response().take_task_result(); });
    EXPECT_EQ(task.error, message);
  }
  EXPECT_FALSE(rig.response().loaded());
}

// A lease operation loads the model when nothing is loaded; a failed load is the lease's 500 answer with
// the load error's text, not a success.
TEST(BrainResponse, LeaseWithAMissingModelAnswers500) {
  TempDir folder;
  const std::string missing = (folder.path() / "models").string();
  FacadeRig rig(std::make_unique<Response>(config_for(missing)));
  // A lease answers with a control reply rather than an error, so task.error stays empty while the
  // status 500 carries the load message.
  ASSERT_NE(rig.response().acquire_game("lease1", "prompt", "tallyhall"), 0u);
  const TaskResult task = rig.await([&] { return rig.response().take_task_result(); });
  EXPECT_EQ(task.kind, llama::Task::kind_control);
  EXPECT_EQ(task.control, (LeaseReply{500, "Gemma model directory not found: " + missing}));
  EXPECT_EQ(task.error, "");
  EXPECT_FALSE(rig.response().loaded());
}

// A jar reply through the facade on the fake model, drained with poll on this thread as the
// transport thread does: the model loads on the first request.
TEST(BrainResponse, JarReplyOnTheFakeModel) {
  TempDir folder;
  // The fake model needs only a tokenizer.json in its directory; the fixture is written there
  // before the Response is built.
  std::ofstream(folder.path() / "tokenizer.json", std::ios::binary) << test::gemma_tokenizer_fixture().dump();
  FacadeRig rig(std::make_unique<Response>(config_for("fake:" + folder.path().string())));
  EXPECT_FALSE(rig.response().loaded());
  ChatRequest chat = chat_request("hi");
  chat.seed = 11;
  const Started started = rig.response().start(request("hi"), std::move(chat));
  ASSERT_EQ(started.ticket, 1u);
  // On success the start returns a single event, and the rest arrive through poll.
  EXPECT_EQ(kinds(started.events), std::vector<std::uint32_t>{0});
  std::vector<ResponseItem> events;
  std::vector<std::string> errors;
  const Result result = rig.collect(events, errors);
  EXPECT_EQ(result.ticket, 1u);
  EXPECT_TRUE(rig.response().loaded());
  EXPECT_TRUE(result.memory.has_value());
  EXPECT_EQ(result.outcome, Result::completed) << result.error;
  EXPECT_FALSE(result.reply.text.empty());
  // Every piece decoded on its own: no poll failed, and the reply was parsed to its final text.
  EXPECT_TRUE(errors.empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ResponseItem::final_text);
  std::u16string display;
  for (const ResponseItem& item : events) {
    // Only the last delta's display matters, because the final_text event must repeat it exactly.
    if (item.kind == ResponseItem::delta) display = item.display;
  }
  EXPECT_EQ(events.back().text, display);
  EXPECT_FALSE(display.empty());
  // Exactly one poll across the reply reports the first output.
  EXPECT_EQ(rig.first_outputs(), 1);
  // The turn is in the history now.
  EXPECT_TRUE(result.reply.committed);
}

}  // namespace
}  // namespace pimlet::brain
