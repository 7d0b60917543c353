/*
 * Tests drive Worker, which runs chat, typing-prefill and task requests in the background over a
 * scripted FakeBrainRuntime. They check ticket numbering, input and queue limits, scheduling
 * order, cancellation, close and failure reporting. WorkerRig owns the worker, keeps a pointer to
 * the runtime it handed over, and counts wake callbacks under a mutex so a test can block until
 * results exist. Most tests first park the worker inside a held review task with hold_in_task, so
 * later submissions stay queued. They then release the runtime and collect results through the
 * rig's await helpers.
 */
#include "brain/facade/worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/failure.h"
#include "tests/support/fake_brain_runtime.h"

namespace pimlet::llama {
namespace {

using test::FakeBrainRuntime;

// The largest ticket value. The tests show that a counter sitting here refuses rather than handing
// it out.
constexpr std::uint64_t last_ticket = std::numeric_limits<std::uint64_t>::max();

// A worker over the scripted runtime, with a wake callback that lets the test wait for results.
class WorkerRig {
 public:
  // The raw pointer is taken before ownership moves into the Worker. It stays valid as long as
  // worker_ lives.
  explicit WorkerRig(Worker::Tickets tickets = {}) {
    auto fake = std::make_unique<FakeBrainRuntime>();
    fake_ = fake.get();
    worker_ = std::make_unique<Worker>(std::move(fake), tickets);
    // The callback captures this and counts under lock_, so the rig must outlive the worker's use
    // of it. The mutex member already makes the rig non-copyable and non-movable.
    worker_->set_wake([this] {
      std::lock_guard lock(lock_);
      ++wakes_;
      woken_.notify_all();
    });
  }

  Worker& worker() { return *worker_; }
  // Every finished piece of work wakes once (chats without a callback only at their end).
  void wait_wakes(std::uint64_t count) {
    std::unique_lock lock(lock_);
    // wakes_ is a running total, so callers pass cumulative counts such as 9 + 8 * batch, not the
    // number of new wakes.
    woken_.wait(lock, [&] { return wakes_ >= count; });
  }

  FakeBrainRuntime& fake() { return *fake_; }

  // Waits (woken by the worker) until the call yields a value.
  template <typename Take>
  auto await(Take take) {
    std::unique_lock lock(lock_);
    // take() runs while lock_ is held, and the wake callback needs lock_ to count. So no wake can
    // slip in between a failed take and the wait, and comparing against seen retries after any new
    // wake.
    for (;;) {
      const std::uint64_t seen = wakes_;
      if (auto value = take()) return *value;
      woken_.wait(lock, [&] { return wakes_ != seen; });
    }
  }
  Worker::ChatResult chat_result() {
    return await([&] { return worker_->take_result(); });
  }
  Worker::TaskResult task_result() {
    return await([&] { return worker_->take_task_result(); });
  }
  Worker::TypingResult typing_result() {
    return await([&] { return worker_->take_typing(); });
  }
  // Holds the worker inside a task so that later submissions stay queued.
  void hold_in_task() {
    fake_->hold();
    ASSERT_NE(worker_->submit_task(Task::review("busy", "body", 1)), 0u);
    fake_->wait_held();
  }

 private:
  FakeBrainRuntime* fake_ = nullptr;
  std::mutex lock_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
  std::unique_ptr<Worker> worker_;
};

// Sets only the line; the suffix and other fields keep their defaults.
Session::Chat chat(std::string line) {
  Session::Chat c;
  c.line = std::move(line);
  return c;
}

using test::failure;

// Chat, typing and task each keep their own counter from 1. The second chat ticket is issued only
// after the first chat result has been taken.
TEST(Worker, TicketsStartAtOneAndAreIndependent) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  EXPECT_EQ(worker.submit_typing("hi", true, std::nullopt), 1u);
  EXPECT_EQ(worker.submit_task(Task::review("a", "b", 0)), 1u);
  EXPECT_EQ(worker.submit_chat(chat("hello"), nullptr), 1u);
  EXPECT_EQ(worker.submit_task(Task::review("c", "d", 0)), 2u);
  EXPECT_EQ(rig.chat_result().ticket, 1u);
  EXPECT_EQ(worker.submit_chat(chat("again"), nullptr), 2u);
}

TEST(Worker, ExhaustedCountersRefuseWithoutAdvancing) {
  struct Case {
    const char* name;
    Worker::Tickets tickets;
    std::uint64_t (*submit)(Worker&);
    std::string error;
  };
  // Tickets are listed as {chat, typing, task}, matching the fields adjusted below.
  const Case cases[] = {
      {"chat",
       {last_ticket, 1, 1},
       [](Worker& w) { return w.submit_chat(chat("x"), nullptr); },
       "Gemma ticket exhausted"},
      {"typing",
       {1, last_ticket, 1},
       [](Worker& w) { return w.submit_typing("x", true, std::nullopt); },
       "Gemma typing ticket exhausted"},
      {"task",
       {1, 1, last_ticket},
       [](Worker& w) { return w.submit_task(Task::review("l", "b", 0)); },
       "Gemma task ticket exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last ticket before the maximum is still handed out; the maximum itself never is.
    Worker::Tickets before = c.tickets;
    if (before.chat == last_ticket) before.chat = last_ticket - 1;
    if (before.typing == last_ticket) before.typing = last_ticket - 1;
    if (before.task == last_ticket) before.task = last_ticket - 1;
    {
      WorkerRig rig(before);
      EXPECT_EQ(c.submit(rig.worker()), last_ticket - 1);
    }
    WorkerRig rig(c.tickets);
    // Refusing twice with the same message shows the refusal leaves the counter where it was.
    EXPECT_EQ(failure([&] { c.submit(rig.worker()); }), c.error);
    EXPECT_EQ(failure([&] { c.submit(rig.worker()); }), c.error);
    // Nothing was queued by the refusals.
    EXPECT_FALSE(rig.worker().take_result());
    EXPECT_FALSE(rig.worker().take_task_result());
  }
}

TEST(Worker, InputLimits) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  // big exceeds the limit by one byte. Two copies of half exceed it together, so the limit applies
  // to line plus suffix combined. For example, a limit of 100 gives half = 51 and a sum of 102.
  const std::string big(Worker::max_text_bytes + 1, 'x');
  const std::string half(Worker::max_text_bytes / 2 + 1, 'x');
  Session::Chat too_long = chat(big);
  EXPECT_EQ(failure([&] { worker.submit_chat(std::move(too_long), nullptr); }), "Gemma worker input too large");
  Session::Chat sum_too_long = chat(half);
  sum_too_long.suffix = half;
  EXPECT_EQ(failure([&] { worker.submit_chat(std::move(sum_too_long), nullptr); }), "Gemma worker input too large");
  EXPECT_EQ(failure([&] { worker.submit_typing(big, true, std::nullopt); }), "Gemma typing input too large");
  EXPECT_EQ(failure([&] {
              worker.submit_typing("x", true, Session::TurnContext{big, std::nullopt});
            }),
            "Gemma typing input too large");
  // A task label of 161 bytes is refused while 160 is accepted. The accepted task gets ticket 1
  // because none of the refusals consumed a ticket.
  EXPECT_EQ(failure([&] { worker.submit_task(Task::review(std::string(161, 'l'), "b", 0)); }),
            "Gemma task input too large");
  EXPECT_EQ(failure([&] { worker.submit_task(Task::review("l", big, 0)); }), "Gemma task input too large");
  EXPECT_EQ(worker.submit_task(Task::review(std::string(160, 'l'), "b", 0)), 1u);
}

// submit_chat returns 0 while another chat is queued, running, or finished but not yet taken.
TEST(Worker, OneChatAtATime) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  // Queued behind a running task.
  rig.hold_in_task();
  EXPECT_EQ(worker.submit_chat(chat("first"), nullptr), 1u);
  EXPECT_EQ(worker.submit_chat(chat("queued"), nullptr), 0u);
  // Running.
  rig.fake().hold();
  rig.fake().release();
  rig.fake().wait_held();
  EXPECT_EQ(worker.submit_chat(chat("running"), nullptr), 0u);
  rig.fake().release();
  // Done but not taken: the result must be collected first (task and chat have each woken once).
  rig.wait_wakes(2);
  EXPECT_EQ(worker.submit_chat(chat("done"), nullptr), 0u);
  ASSERT_TRUE(worker.take_result());
  EXPECT_EQ(worker.submit_chat(chat("next"), nullptr), 2u);
}

// Tickets 1 to 3 are used by first, second and during_chat, so the next typing request gets 4.
// Only the chat and that last prefill reach the runtime.
TEST(Worker, TypingAnswersWithoutRunning) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  rig.hold_in_task();
  // A newer prefill replaces the pending one; a chat replaces it too and answers later ones at once.
  const std::uint64_t first = worker.submit_typing("he", true, std::nullopt);
  const std::uint64_t second = worker.submit_typing("hello", false, std::nullopt);
  const std::uint64_t chatted = worker.submit_chat(chat("hello"), nullptr);
  const std::uint64_t during_chat = worker.submit_typing("hello again", true, std::nullopt);
  struct Expected {
    std::uint64_t ticket;
    const char* reason;
  };
  // Refused typing requests are answered at once with skipped results, in submission order.
  const Expected expected[] = {
      {first, "prefill replaced"}, {second, "prefill replaced"}, {during_chat, "chat pending"}};
  for (const Expected& e : expected) {
    std::optional<Worker::TypingResult> result = worker.take_typing();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ticket, e.ticket);
    EXPECT_TRUE(result->typing.skipped);
    EXPECT_EQ(result->typing.reason, e.reason);
  }
  EXPECT_FALSE(worker.take_typing());
  rig.fake().release();
  EXPECT_EQ(rig.chat_result().ticket, chatted);
  EXPECT_EQ(worker.submit_typing("x", true, std::nullopt), 4u);
  EXPECT_EQ(rig.typing_result().ticket, 4u);
  EXPECT_EQ(rig.fake().work_log(), (std::vector<std::string>{"review:busy:1", "chat:hello", "typing:x:soft"}));
}

// Typing requests sent while a chat is pending are answered at once. Here those 15 answers stay
// unread and count toward the backlog of 16.
TEST(Worker, TypingBacklogIsSixteen) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  rig.hold_in_task();
  ASSERT_EQ(worker.submit_chat(chat("busy"), nullptr), 1u);
  for (int i = 0; i < 15; ++i) ASSERT_NE(worker.submit_typing("t", true, std::nullopt), 0u);
  rig.fake().hold();
  // Arming the hold before releasing lets the task finish and catches the chat as it starts
  // running.
  rig.fake().release();  // the task ends, the chat is held
  rig.fake().wait_held();
  rig.fake().release();
  rig.chat_result();
  rig.hold_in_task();
  // 15 unread results + 1 pending request = 16.
  EXPECT_NE(worker.submit_typing("pending", true, std::nullopt), 0u);
  EXPECT_EQ(worker.submit_typing("refused", true, std::nullopt), 0u);
  rig.fake().release();
}

// A running soft prefill is cancelled when a newer soft request does not extend its text. Context
// words count as a prefix: "hel" plus "lo there" gives "hello there", which extends "hello".
// "help" and "hel" do not. A firm prefill keeps running even when cancelled by its own ticket.
TEST(Worker, RunningSoftPrefillIsSupersededUnlessExtended) {
  struct Case {
    const char* name;
    bool soft;
    std::optional<std::string> context_words;
    std::string next;
    bool cancel_by_ticket;
    bool superseded;
  };
  const Case cases[] = {
      {"extended", true, std::nullopt, "hello there", false, false},
      {"extended across the context", true, "hel", "lo there", false, false},
      {"different", true, std::nullopt, "help", false, true},
      {"shorter", true, std::nullopt, "hel", false, true},
      {"cancelled by ticket", true, std::nullopt, "", true, true},
      {"firm never yields", false, std::nullopt, "other", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    Worker& worker = rig.worker();
    rig.fake().hold();
    const std::uint64_t running = worker.submit_typing("hello", c.soft, std::nullopt);
    rig.fake().wait_held();
    if (c.cancel_by_ticket) {
      worker.cancel_typing(running);
    } else {
      std::optional<Session::TurnContext> context;
      if (c.context_words) context = Session::TurnContext{*c.context_words, std::nullopt};
      ASSERT_NE(worker.submit_typing(c.next, true, std::move(context)), 0u);
    }
    rig.fake().release();
    const Worker::TypingResult result = rig.typing_result();
    EXPECT_EQ(result.ticket, running);
    EXPECT_EQ(result.typing.skipped, c.superseded);
    EXPECT_EQ(result.typing.reason, c.superseded ? "prefill cancelled" : "");
  }
}

// Cancelling a pending firm request does nothing, yet a later soft request still replaces it.
// Cancelling the pending soft one answers it as cancelled.
TEST(Worker, CancelTypingDropsOnlyPendingSoftRequests) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  rig.hold_in_task();
  const std::uint64_t firm = worker.submit_typing("firm", false, std::nullopt);
  worker.cancel_typing(firm);
  EXPECT_FALSE(worker.take_typing());
  const std::uint64_t soft = worker.submit_typing("soft", true, std::nullopt);
  EXPECT_EQ(worker.take_typing()->ticket, firm);  // replaced
  worker.cancel_typing(soft);
  const std::optional<Worker::TypingResult> cancelled = worker.take_typing();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->ticket, soft);
  EXPECT_EQ(cancelled->typing.reason, "prefill cancelled");
  rig.fake().release();
}

// While one task runs, at most 8 more queue, so tickets 2..9 are accepted and the ninth is
// refused. Two later batches of 8, each allowed to finish, leave 16 unread results. Those block a
// further task until one result is taken.
TEST(Worker, TaskQueueLimits) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  rig.hold_in_task();
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(worker.submit_task(Task::review("r", "b", 0)), i + 2);
  EXPECT_EQ(worker.submit_task(Task::review("ninth", "b", 0)), 0u);
  rig.fake().release();
  for (int i = 0; i < 9; ++i) rig.task_result();
  // 16 unread results refuse a further task.
  rig.wait_wakes(9);  // one wake per finished task, nothing else wakes here
  for (int batch = 1; batch <= 2; ++batch) {
    for (int i = 0; i < 8; ++i) ASSERT_NE(worker.submit_task(Task::review("r", "b", 0)), 0u);
    rig.wait_wakes(9 + 8 * batch);
  }
  EXPECT_EQ(worker.submit_task(Task::review("r", "b", 0)), 0u);
  ASSERT_TRUE(worker.take_task_result());
  EXPECT_NE(worker.submit_task(Task::review("r", "b", 0)), 0u);
}

// The work log shows dispatch by kind. A default Task with keep set runs as reinstall, and ping
// runs as a heartbeat that answers 409. Unknown kind 7 runs as a review yet keeps kind 7 in its
// result. The log records mood:0 for the 9 passed to review.
TEST(Worker, TasksRunByKind) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  Task reinstall;
  reinstall.keep = -3;
  Task picture;
  picture.kind = Task::kind_picture;
  picture.picture = {1, 2, 3};
  Task seven = Task::review("seven", "text", 2);
  seven.kind = 7;
  Task reset;
  reset.kind = Task::kind_reset;
  const Task tasks[] = {reinstall,
                        reset,
                        Task::review("mood", "text", 9),
                        picture,
                        Task::make_control("acquire", "lease1", "prompt", "tallyhall"),
                        Task::make_control("release", "lease1", "", ""),
                        Task::make_control("ping", "lease1", "", ""),
                        seven};
  rig.hold_in_task();
  for (const Task& task : tasks) ASSERT_NE(worker.submit_task(task), 0u);
  rig.fake().release();
  // The first result belongs to the held busy task, so the indexes below line up with the tasks
  // array.
  rig.task_result();
  std::vector<Worker::TaskResult> results;
  for (std::size_t i = 0; i < std::size(tasks); ++i) results.push_back(rig.task_result());
  EXPECT_EQ(rig.fake().work_log(), (std::vector<std::string>{"review:busy:1", "reinstall:-3", "reset", "review:mood:0",
                                                             "picture:3", "acquire:lease1:tallyhall", "release:lease1",
                                                             "heartbeat:lease1", "review:seven:2"}));
  EXPECT_EQ(results[3].picture.summary, "a ball");
  EXPECT_EQ(results[4].control.status, 200);
  EXPECT_EQ(results[6].control.status, 409);
  EXPECT_EQ(results[7].kind, 7u);
  EXPECT_EQ(results[7].review.text, "text");
  for (const Worker::TaskResult& result : results) EXPECT_FALSE(result.error);
}

// Every lease operation answers a failed model load as a 500 with the load error; other tasks report the
// failure as their error.
TEST(Worker, FailedLoadIsALeaseFailure) {
  const struct {
    const char* name;
    Task task;
    LeaseReply control;
    std::string error;
  } cases[] = {
      {"acquire",
       Task::make_control("acquire", "lease1", "prompt", "tallyhall"),
       {500, "Gemma model directory not found: fake-missing"},
       ""},
      {"release",
       Task::make_control("release", "lease1", "", ""),
       {500, "Gemma model directory not found: fake-missing"},
       ""},
      {"heartbeat",
       Task::make_control("heartbeat", "lease1", "", ""),
       {500, "Gemma model directory not found: fake-missing"},
       ""},
      {"review", Task::review("mood", "text", 1), {}, "Gemma model directory not found: fake-missing"},
  };
  // An empty work log shows that nothing reached the runtime once the load failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    rig.fake().set_missing_model(true);
    ASSERT_NE(rig.worker().submit_task(c.task), 0u);
    const Worker::TaskResult result = rig.task_result();
    EXPECT_EQ(result.control, c.control);
    EXPECT_EQ(error_message(result.error), c.error);
    EXPECT_TRUE(rig.fake().work_log().empty());
  }
}

// Scheduling priority: a chat runs before tasks queued earlier, and queued tasks run before a
// pending prefill.
TEST(Worker, ChatFirstThenTasksThenTyping) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  // A pending prefill waits for the queued tasks.
  rig.hold_in_task();
  worker.submit_typing("words", true, std::nullopt);
  worker.submit_task(Task::make_control("heartbeat", "g", "", ""));  // keeps the pending prefill
  worker.submit_task(Task::review("second", "b", 3));
  rig.fake().release();
  EXPECT_EQ(rig.typing_result().typing.key, "t1typing1");
  // A chat goes before tasks queued earlier.
  rig.hold_in_task();
  worker.submit_task(Task::review("third", "b", 4));
  worker.submit_chat(chat("hi"), nullptr);
  rig.fake().release();
  rig.chat_result();
  // Five results: the two busy tasks, the heartbeat, second and third.
  for (int i = 0; i < 5; ++i) rig.task_result();
  EXPECT_EQ(rig.fake().work_log(),
            (std::vector<std::string>{"review:busy:1", "heartbeat:g", "review:second:3", "typing:words:soft",
                                      "review:busy:1", "chat:hi", "review:third:4"}));
}

// Status 0 is a completed chat, 1 a chat stopped by its callback, and 2 a failed model load.
// Memory is reported unless the load failed.
TEST(Worker, ChatStatuses) {
  struct Case {
    const char* name;
    bool missing_model;
    int stop_at_text;  // the callback answers false on this text piece (0: never)
    std::uint32_t status;
    std::string error;
    std::string text;
  };
  const Case cases[] = {
      {"completed", false, 0, 0, "", "Hello there."},
      {"callback stops", false, 1, 1, "", "Hello"},
      {"missing model", true, 0, 2, "Gemma model directory not found: fake-missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    rig.fake().set_missing_model(c.missing_model);
    int texts = 0;
    std::vector<Session::Event> events;
    const std::uint64_t ticket = rig.worker().submit_chat(
        chat("hi"), [&](std::uint64_t t, Session::Event event, std::string_view, const Session::Reply&) {
          EXPECT_EQ(t, 1u);
          events.push_back(event);
          // Thanks to the && short-circuit, texts counts only text events. The callback returns
          // false on the stop_at_text-th one.
          return !(event == Session::Event::text && ++texts == c.stop_at_text);
        });
    const Worker::ChatResult result = rig.chat_result();
    EXPECT_EQ(result.ticket, ticket);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(error_message(result.error), c.error);
    EXPECT_EQ(result.reply.text, c.text);
    EXPECT_EQ(result.memory.has_value(), !c.missing_model);
    if (c.stop_at_text != 0) {
      // After the refusal the relay stops the chat: no further event reaches the callback.
      EXPECT_EQ(events, (std::vector<Session::Event>{Session::Event::started, Session::Event::text}));
    }
    if (c.missing_model) {
      // The next request tries the whole load again.
      rig.fake().set_missing_model(false);
      rig.worker().submit_chat(chat("again"), nullptr);
      EXPECT_EQ(rig.chat_result().status, 0u);
      EXPECT_EQ(rig.fake().load_attempts(), 2);
      EXPECT_TRUE(rig.worker().loaded());
    }
  }
}

// A ticket that matches no chat returns false and never reaches the runtime. A chat cancelled
// while queued finishes with status 1 and never runs. Cancelling it again returns false.
TEST(Worker, CancelByTicket) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  rig.hold_in_task();
  const std::uint64_t ticket = worker.submit_chat(chat("hi"), nullptr);
  EXPECT_FALSE(worker.cancel(ticket + 1));
  EXPECT_EQ(rig.fake().chat_cancels(), 0);
  EXPECT_TRUE(worker.cancel(ticket));
  rig.fake().release();
  const Worker::ChatResult result = rig.chat_result();
  EXPECT_EQ(result.status, 1u);
  // Cancelled while queued: the chat never ran.
  EXPECT_EQ(rig.fake().work_log(), std::vector<std::string>{"review:busy:1"});
  EXPECT_FALSE(worker.cancel(ticket));
}

// The 15 unread results are made in batches of 8 and 7 because at most 8 tasks queue at a time.
TEST(Worker, CloseAnswersEverythingStillQueued) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  // 15 results left unread (at most 8 tasks queue at a time).
  for (int i = 0; i < 8; ++i) ASSERT_NE(worker.submit_task(Task::review("done", "b", 0)), 0u);
  rig.wait_wakes(8);
  for (int i = 0; i < 7; ++i) ASSERT_NE(worker.submit_task(Task::review("done", "b", 0)), 0u);
  rig.wait_wakes(15);
  rig.hold_in_task();
  std::vector<std::uint64_t> queued;
  const std::uint32_t kinds[] = {0, 1, 2, 3, 4, 2, 2, 2};
  for (std::uint32_t kind : kinds) {
    Task task;
    task.kind = kind;
    queued.push_back(worker.submit_task(std::move(task)));
    ASSERT_NE(queued.back(), 0u);
  }
  const std::uint64_t chat_ticket = worker.submit_chat(chat("never"), nullptr);
  const std::uint64_t typing_ticket = worker.submit_typing("pending", true, std::nullopt);  // "chat pending"
  // After close, every submission kind returns 0. Queued work is still answered, without running.
  worker.close();
  EXPECT_EQ(worker.submit_task(Task::review("late", "b", 0)), 0u);
  EXPECT_EQ(worker.submit_chat(chat("late"), nullptr), 0u);
  EXPECT_EQ(worker.submit_typing("late", true, std::nullopt), 0u);
  rig.fake().release();

  const Worker::ChatResult chat_result = rig.chat_result();
  EXPECT_EQ(chat_result.ticket, chat_ticket);
  EXPECT_EQ(chat_result.status, 1u);
  EXPECT_EQ(worker.take_typing()->ticket, typing_ticket);
  // 15 earlier results + the held one + 8 answered at close: past the limit of 16.
  std::vector<Worker::TaskResult> results;
  while (std::optional<Worker::TaskResult> result = worker.take_task_result()) results.push_back(std::move(*result));
  ASSERT_EQ(results.size(), 24u);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    // Index 16 skips the 15 earlier results and the held busy task. Answers given at close are not
    // capped by the limit of 16 unread results.
    const Worker::TaskResult& result = results[16 + i];
    EXPECT_EQ(result.ticket, queued[i]);
    EXPECT_EQ(result.kind, kinds[i]);
    EXPECT_TRUE(result.review.skipped);
    EXPECT_TRUE(result.review.cancelled);
    EXPECT_EQ(result.review.reason, "worker closed");
  }
  EXPECT_EQ(rig.fake().work_log().back(), "review:busy:1");
  EXPECT_GE(rig.fake().background_interrupts(), 1);
}

// Closing during a running chat cancels it (status 1), answers the queued task as closed, and
// answers the pending prefill.
TEST(Worker, CloseDuringAChatStillAnswersQueuedTasks) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  rig.fake().hold();
  worker.submit_chat(chat("running"), nullptr);
  rig.fake().wait_held();
  const std::uint64_t task = worker.submit_task(Task::review("queued", "b", 0));
  const std::uint64_t typing = worker.submit_typing("x", true, std::nullopt);
  worker.close();
  rig.fake().release();
  EXPECT_EQ(rig.chat_result().status, 1u);  // the close cancelled it
  const Worker::TaskResult result = rig.task_result();
  EXPECT_EQ(result.ticket, task);
  EXPECT_EQ(result.review.reason, "worker closed");
  EXPECT_EQ(worker.take_typing()->ticket, typing);
}

TEST(Worker, IdleFailuresAreLoggedAndTheLoopGoesOn) {
  struct Case {
    FakeBrainRuntime::IdleFailure failure;
    const char* line;
  };
  const Case cases[] = {
      {FakeBrainRuntime::IdleFailure::standard, "[llama] idle failed: snapshot store broke\n"},
      {FakeBrainRuntime::IdleFailure::other, "[llama] idle failed: unknown error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WorkerRig rig;
    // Waiting for the first idle run before arming the failure makes the failure land on a later
    // run.
    rig.fake().wait_idle_runs(1);
    rig.fake().fail_next_idle(c.failure);
    testing::internal::CaptureStderr();
    rig.worker().submit_task(Task::review("r", "b", 0));
    rig.task_result();
    rig.fake().wait_idle_runs(2);
    // The failed maintenance is logged before the loop takes the next request.
    rig.worker().submit_chat(chat("still here"), nullptr);
    EXPECT_EQ(rig.chat_result().status, 0u);
    // A standard exception is logged with its message and the other kind as "unknown error". Each
    // produces exactly one stderr line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

// Only a soft prefill leaves running work alone. A firm prefill and a chat each interrupt it once,
// and cancel_review passes its key on to the runtime.
TEST(Worker, SubmissionsInterruptRunningWork) {
  WorkerRig rig;
  Worker& worker = rig.worker();
  rig.hold_in_task();
  const int before = rig.fake().interrupts();
  worker.submit_typing("soft", true, std::nullopt);
  EXPECT_EQ(rig.fake().interrupts(), before);
  worker.submit_typing("firm", false, std::nullopt);
  EXPECT_EQ(rig.fake().interrupts(), before + 1);
  worker.submit_chat(chat("hi"), nullptr);
  EXPECT_EQ(rig.fake().interrupts(), before + 2);
  worker.cancel_review("mood:1");
  EXPECT_EQ(rig.fake().last_cancelled_review(), "mood:1");
  rig.fake().release();
}

// Runs without the rig. set_wake(nullptr) removes the callback, so the second wake() is not
// counted.
TEST(Worker, WakeCallbackCanBeRemoved) {
  auto fake = std::make_unique<FakeBrainRuntime>();
  Worker worker(std::move(fake));
  int wakes = 0;
  worker.set_wake([&] { ++wakes; });
  worker.wake();
  worker.set_wake(nullptr);
  worker.wake();
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace pimlet::llama
