/*
 * Provides test doubles for the conversation's brain and speech engines, plus a rig that builds a
 * Conversation over them and records what it sends to the page. ScriptedBrain follows its Script:
 * start admits the request into a real ReplyPipeline and streams the scripted pieces from a second
 * thread, and poll drains that handoff and reports a result only once streaming is done. Task
 * results wait in results_ under lock_, and every wake callback runs under wake_lock_. FakeSpeech
 * turns fed items into queued SpeechEvents that drain hands out. The rig's factories keep raw
 * pointers to the doubles the conversation creates.
 */
#include "tests/support/conversation_doubles.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "conversation/reply_rules.h"

namespace pimlet::test {

// Joins the streamer and every held delivery, because their lambdas capture this and must not
// outlive the brain.
ScriptedBrain::~ScriptedBrain() {
  if (streamer_.joinable()) streamer_.join();
  for (std::thread& delivery : deliveries_) delivery.join();
}

std::vector<brain::ChatRequest> ScriptedBrain::chats() {
  std::lock_guard lock(lock_);
  return chats_;
}

void ScriptedBrain::wait_streamed() {
  // After the join the thread has pushed every piece and set streamed_. A second call returns at
  // once, since the thread is no longer joinable.
  if (streamer_.joinable()) streamer_.join();
}

std::vector<std::string> ScriptedBrain::reinstalled_texts() {
  std::lock_guard lock(lock_);
  return reinstalled_;
}

int ScriptedBrain::polls() {
  std::lock_guard lock(lock_);
  return polls_;
}

bool ScriptedBrain::has_wake() {
  std::lock_guard lock(wake_lock_);
  return static_cast<bool>(wake_);
}

void ScriptedBrain::stop_running() {
  {
    // running_ is cleared and lock_ released before wake_lock_ is taken, so a woken waiter sees it
    // false and the two locks are never held together here.
    std::lock_guard lock(lock_);
    running_ = false;
  }
  std::lock_guard lock(wake_lock_);
  if (wake_) wake_();
}

brain::Started ScriptedBrain::start(ResponseRequest request, brain::ChatRequest chat) {
  brain::Started started;
  // A start during an active chat returns a default Started and records nothing.
  if (active_ticket_ != 0) return started;
  {
    std::lock_guard lock(lock_);
    // The chat is recorded even when the start then fails or is refused.
    chats_.push_back(chat);
  }
  try {
    started.events = pipeline_.admit_request(std::move(request));
    // The error is thrown after admission, so the catch closes the pipeline and returns the
    // admitted events, the close events and the error text together.
    if (!script_.start_error.empty()) throw std::runtime_error(script_.start_error);
    // A refused chat issues no ticket, so active_ticket_ stays 0 and poll reports nothing.
    if (script_.refuse_chat) {
      for (ResponseItem& item : pipeline_.close()) started.events.push_back(std::move(item));
      return started;
    }
  } catch (const std::exception& error) {
    started.error = error.what();
    for (ResponseItem& item : pipeline_.close()) started.events.push_back(std::move(item));
    return started;
  }
  stream_ = pipeline_.open_handoff();
  started.stream = stream_;
  // Chat tickets advance the shared counter by one: on a fresh brain the first chat gets 1 and
  // next_ticket_ becomes 2.
  started.ticket = active_ticket_ = next_ticket_++;
  // Assigning to a still-joinable std::thread would call std::terminate, so the previous streamer
  // is joined first.
  if (streamer_.joinable()) streamer_.join();
  streamed_ = false;
  // The pieces cross the ring from another thread, as the worker's do.
  std::string whole;
  for (const std::string& piece : script_.pieces) whole += piece;
  // The blank judgement is made once over the concatenated pieces before streaming starts, and the
  // thread gets a copy.
  const bool blank = script_.judge_blank && clean_chat_reply(whole);
  // Pieces, stream and failure text are copied, so script changes after start do not affect this
  // stream.
  streamer_ = std::thread([this, pieces = script_.pieces, stream = stream_, fail = script_.fail_chat, blank] {
    for (const std::string& piece : pieces) pipeline_.handoff_push(stream, piece);
    // A failing chat pushes no finish; poll closes the pipeline instead once streamed_ is set.
    if (fail.empty()) pipeline_.handoff_finish(stream, false, blank);
    // streamed_ is set before the wake, so a poll triggered by that wake sees the stream as
    // finished.
    streamed_ = true;
    std::lock_guard lock(wake_lock_);
    if (wake_) wake_();
  });
  return started;
}

brain::Polled ScriptedBrain::poll() {
  {
    std::lock_guard lock(lock_);
    ++polls_;
  }
  brain::Polled polled;
  if (active_ticket_ == 0) return polled;
  // The flag is read before the take. If it was already true, every piece is in the ring and this
  // take gets them all. If streaming ends after the read, the result waits for the next poll, so
  // it never arrives before the last pieces.
  const bool finished = streamed_;
  try {
    polled.events = pipeline_.handoff_take({});
  } catch (const std::exception& error) {
    polled.error = error.what();
    for (ResponseItem& item : pipeline_.close()) polled.events.push_back(std::move(item));
  }
  if (finished) {
    polled.result.emplace();
    if (!script_.fail_chat.empty()) {
      // As the worker reports a failed chat: the reply is closed, the error travels with the result.
      polled.result->outcome = brain::Result::failed;
      polled.result->error = script_.fail_chat;
      for (ResponseItem& item : pipeline_.close()) polled.events.push_back(std::move(item));
    }
    // Clearing the ticket allows the next start and lets running() fall to false.
    active_ticket_ = 0;
  }
  return polled;
}

std::vector<ResponseItem> ScriptedBrain::abort() { return pipeline_.close(); }

// The keep count is ignored. The text is recorded, with nullopt recorded as empty, even when the
// install is refused; a refusal returns 0 without using a ticket.
std::uint64_t ScriptedBrain::reinstall(std::int32_t, std::optional<std::string> system_text) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(lock_);
    reinstalled_.push_back(system_text.value_or(""));
    if (script_.install == Install::refuse) return 0;
    // Two numbers are reserved, so ticket + 1 is free for the foreign result: with next_ticket_ at
    // 3, the ticket is 3, the other is 4, and the counter moves to 5.
    ticket = next_ticket_;
    next_ticket_ += 2;
  }
  brain::TaskResult result;
  result.ticket = ticket;
  switch (script_.install) {
    case Install::never:
      // The ticket is issued but no result is ever queued.
      return ticket;
    case Install::on_wait: {
      std::lock_guard lock(lock_);
      // The result is held until set_wake installs a non-empty callback.
      held_ = std::move(result);
      return ticket;
    }
    case Install::fail:
      result.error = script_.install_error;
      break;
    case Install::other_ticket_first: {
      brain::TaskResult other;
      other.ticket = ticket + 1;
      other.error = "someone else's";
      // The foreign result is queued first, so the waiter has to skip a ticket it does not own.
      deliver(std::move(other));
      break;
    }
    default:
      break;
  }
  deliver(std::move(result));
  return ticket;
}

// The caller blocks until the result is queued and the wake has run, so results keep their call
// order. The caller must hold neither lock here, or the joined thread would deadlock.
void ScriptedBrain::deliver(brain::TaskResult result) {
  // From a thread of its own, as the worker finishes tasks while the owner waits.
  std::thread delivery([this, result = std::move(result)]() mutable {
    {
      std::lock_guard lock(lock_);
      results_.push_back(std::move(result));
    }
    std::lock_guard lock(wake_lock_);
    if (wake_) wake_();
  });
  // Keep the order of results as given.
  delivery.join();
}

std::optional<brain::TaskResult> ScriptedBrain::take_task_result() {
  std::lock_guard lock(lock_);
  // Results come out first in, first out; with none queued the answer is nullopt.
  if (results_.empty()) return std::nullopt;
  brain::TaskResult result = std::move(results_.front());
  results_.pop_front();
  return result;
}

void ScriptedBrain::set_wake(std::function<void()> wake) {
  // An empty callback leaves any held result in place.
  const bool waiter = static_cast<bool>(wake);
  {
    std::lock_guard lock(wake_lock_);
    // The callback is stored before the held result is released, so that delivery's wake reaches
    // the new waiter.
    wake_ = std::move(wake);
  }
  std::optional<brain::TaskResult> held;
  {
    std::lock_guard lock(lock_);
    if (waiter) held.swap(held_);
  }
  // Answered from another thread while the waiter blocks; joined when the brain goes.
  if (held) {
    // This thread is not joined here, so set_wake returns while the result may still be in flight;
    // the destructor joins it.
    deliveries_.emplace_back([this, result = std::move(*held)]() mutable {
      {
        std::lock_guard lock(lock_);
        results_.push_back(std::move(result));
      }
      std::lock_guard lock(wake_lock_);
      if (wake_) wake_();
    });
  }
}

std::uint64_t ScriptedBrain::submit_control(ControlCall call) {
  std::lock_guard lock(lock_);
  // A throwing submission records nothing and uses no ticket. lock_ is not recursive, so callers
  // must not hold it.
  if (!script_.control_throws.empty()) throw std::overflow_error(script_.control_throws);
  if (!script_.refuse_control) {
    call.ticket = next_ticket_;
    next_ticket_ += 2;
  }
  // A refused call is still recorded, with ticket 0.
  controls_.push_back(call);
  return call.ticket;
}

std::uint64_t ScriptedBrain::acquire_game(std::string lease, std::string system_text, std::string game) {
  return submit_control({"acquire", std::move(lease), std::move(system_text), std::move(game)});
}

std::uint64_t ScriptedBrain::control(std::string name, std::string lease) {
  return submit_control({std::move(name), std::move(lease), {}, {}});
}

std::vector<ScriptedBrain::ControlCall> ScriptedBrain::controls() {
  std::lock_guard lock(lock_);
  return controls_;
}

std::uint64_t ScriptedBrain::typing(std::string text, bool soft, std::optional<brain::TurnContext> context) {
  std::uint64_t ticket = 0;
  // The first refuse_typings calls get 0, and later ones come from a separate counter. With
  // refuse_typings at 2, the calls get 0, 0, 1001 and 1002. No lock is taken, so this runs on the
  // transport thread only.
  if (typings_refused_ < script_.refuse_typings) {
    ++typings_refused_;
  } else {
    ticket = next_typing_++;
  }
  typings.push_back(TypingCall{std::move(text), soft, std::move(context), ticket});
  return ticket;
}

std::optional<brain::Typing> ScriptedBrain::take_typing() {
  if (typing_results_.empty()) return std::nullopt;
  brain::Typing typing = std::move(typing_results_.front());
  typing_results_.pop_front();
  return typing;
}

// The result is queued for take_typing without any wake.
void ScriptedBrain::finish_typing(std::uint64_t ticket, bool skipped, std::string error, std::string how) {
  brain::Typing typing;
  typing.ticket = ticket;
  typing.typing.skipped = skipped;
  typing.typing.how = std::move(how);
  typing.error = std::move(error);
  typing_results_.push_back(std::move(typing));
}

std::uint64_t ScriptedBrain::reset(std::optional<std::string> system_text) {
  // The text is recorded before submission, so a throwing submit leaves resets one entry longer
  // than reset_tickets. A refused reset submits no ControlCall.
  resets.push_back(system_text);
  // A reset is also a control submission, refused or thrown as those are scripted.
  const std::uint64_t ticket = script_.refuse_reset ? 0 : submit_control({"reset", {}, system_text.value_or(""), {}});
  reset_tickets.push_back(ticket);
  return ticket;
}

std::uint64_t ScriptedBrain::review(std::string label, std::string body, std::int64_t mode) {
  std::uint64_t ticket = 0;
  if (!script_.refuse_review) {
    std::lock_guard lock(lock_);
    ticket = next_ticket_;
    next_ticket_ += 2;
  }
  // Only the ticket is taken under lock_; reviews itself is unlocked.
  reviews.push_back(ReviewCall{std::move(label), std::move(body), mode, ticket});
  return ticket;
}

std::uint64_t ScriptedBrain::inspect_picture(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(lock_);
  // The size is recorded before a throw or refusal. Picture tickets advance the counter by one and
  // stay open until finished or interrupted.
  pictures_.push_back(bytes.size());
  if (script_.throw_pictures) throw std::overflow_error("Gemma task ticket exhausted");
  if (script_.refuse_pictures) return 0;
  const std::uint64_t ticket = next_ticket_++;
  open_pictures_.push_back(ticket);
  return ticket;
}

void ScriptedBrain::interrupt_background() {
  std::vector<std::uint64_t> open;
  {
    std::lock_guard lock(lock_);
    ++background_interrupts_;
    // The swap empties the open list under the lock. The cancelled results are delivered outside
    // it, because deliver waits on a thread that takes lock_.
    open.swap(open_pictures_);
  }
  for (const std::uint64_t ticket : open) {
    brain::TaskResult result;
    result.ticket = ticket;
    result.kind = 3;
    result.picture.cancelled = true;
    deliver(std::move(result));
  }
}

std::vector<std::size_t> ScriptedBrain::pictures() {
  std::lock_guard lock(lock_);
  return pictures_;
}

std::vector<std::uint64_t> ScriptedBrain::open_pictures() {
  std::lock_guard lock(lock_);
  return open_pictures_;
}

int ScriptedBrain::background_interrupts() {
  std::lock_guard lock(lock_);
  return background_interrupts_;
}

void ScriptedBrain::finish_task(brain::TaskResult result) {
  {
    std::lock_guard lock(lock_);
    // Any ticket may be finished; one that is not open is simply delivered.
    std::erase(open_pictures_, result.ticket);
  }
  deliver(std::move(result));
}

void ScriptedBrain::answer_review(std::uint64_t ticket, std::string answer, std::string error, bool skipped,
                                  bool cancelled) {
  brain::TaskResult result;
  result.ticket = ticket;
  result.kind = 2;
  result.review.text = std::move(answer);
  result.review.skipped = skipped;
  result.review.cancelled = cancelled;
  result.review.total_ms = 250;
  result.error = std::move(error);
  deliver(std::move(result));
}

void ScriptedBrain::answer_typing(brain::Typing typing) { typing_results_.push_back(std::move(typing)); }

// True while the scripted run lasts or a chat ticket is active.
bool ScriptedBrain::running() {
  std::lock_guard lock(lock_);
  return running_ || active_ticket_ != 0;
}

int FakeSpeech::feed(const ResponseItem& item, const pocket::Policy::Options& style) {
  // A refused kind answers busy before anything is recorded.
  if (script_.refuse_kind && *script_.refuse_kind == item.kind) return busy;
  fed.push_back(item);
  styles.push_back(style.mood);
  // Silent mode makes no events. It takes kinds up to speech and from speech_end on, and ignores
  // the kinds between them.
  if (script_.silent) return item.kind <= ResponseItem::speech || item.kind >= ResponseItem::speech_end ? taken : ignored;
  switch (item.kind) {
    case ResponseItem::started:
      open_ = true;
      return taken;
    case ResponseItem::speech: {
      // The failure event is queued before the audio, which still follows.
      if (script_.fail) {
        SpeechEvent failure;
        failure.kind = SpeechEvent::failure;
        failure.response_id = item.reply_id;
        failure.error = std::make_exception_ptr(std::runtime_error("voice model missing"));
        ready_.push_back(std::move(failure));
      }
      for (std::size_t done = 0; done < script_.samples;) {
        // Audio is split into chunks of at most 1920 samples: 4000 samples become 1920, 1920 and
        // 160, then the end event.
        const std::size_t count = std::min<std::size_t>(1920, script_.samples - done);
        SpeechEvent audio;
        audio.kind = SpeechEvent::audio;
        audio.response_id = item.reply_id;
        audio.segment = item.index;
        audio.samples.assign(count, 7);
        ready_.push_back(std::move(audio));
        done += count;
      }
      SpeechEvent end;
      end.kind = SpeechEvent::end;
      end.response_id = item.reply_id;
      ready_.push_back(std::move(end));
      open_ = false;
      return taken;
    }
    case ResponseItem::speech_end:
    case ResponseItem::aborted:
    case ResponseItem::stop_playing:
      open_ = false;
      return taken;
    default:
      return ignored;
  }
}

void FakeSpeech::drain(const std::function<void(SpeechEvent&)>& consumer) {
  // Drains are counted even when nothing is ready.
  ++drains;
  // One chunk per drain unless told otherwise, so the warm-up has to come back for the rest.
  do {
    if (ready_.empty()) return;
    SpeechEvent event = std::move(ready_.front());
    ready_.pop_front();
    consumer(event);
  } while (drain_all);
}

}  // namespace pimlet::test

namespace pimlet::test {

std::unique_ptr<Conversation> ConversationRig::build_inspecting(const std::filesystem::path& data) {
  speech_script.silent = true;
  config.data_dir = data.string();
  // Silent speech keeps the inspection free of audio events. Jar mode is set after attaching, so
  // the upload happens in jar mode.
  std::unique_ptr<Conversation> conversation = build();
  attach(*conversation);
  ConversationTestAccess::jar_mode(*conversation) = true;
  // Any status other than 201 aborts the setup.
  if (conversation->handle_http("POST", "/api/images", "image/png", "\x89PNG\r\n", 1000).status != 201) {
    throw std::runtime_error("the picture upload was refused");
  }
  conversation->tick(1100);
  return conversation;
}

ConversationTempDir::ConversationTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pimlet-conversation-XXXXXX").string();
  // mkdtemp fills in the X's of the string in place, and data() is writable since C++17.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

ConversationTempDir::~ConversationTempDir() {
  std::error_code ignored;
  // Owner permissions are added first so remove_all can enter folders a test locked. Errors are
  // swallowed, so the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace pimlet::test

namespace pimlet::test {

ConversationRig::ConversationRig() {
  config.system_text = "SYSTEM";
  limits.install_wait_ms = 2000;
  limits.shutdown_wait_ms = 2000;
}

// brain and speech stay null until the conversation calls its factories, and they dangle once the
// conversation is destroyed.
std::unique_ptr<Conversation> ConversationRig::build() {
  Conversation::Engines engines;
  engines.brain = [this](const Conversation::Config&) {
    auto made = std::make_unique<ScriptedBrain>(brain_script);
    brain = made.get();
    return made;
  };
  engines.speech = [this](const Conversation::Config&) {
    auto made = std::make_unique<FakeSpeech>(speech_script);
    speech = made.get();
    return made;
  };
  engines.limits = limits;
  return std::make_unique<Conversation>(config, std::move(engines));
}

void ConversationRig::attach(Conversation& conversation) {
  // Every page message is kept as text; the other two callbacks are null.
  conversation.attach([this](std::string_view text) { sent.emplace_back(text); }, nullptr, nullptr);
}

std::vector<nlohmann::json> ConversationRig::messages() const {
  std::vector<nlohmann::json> parsed;
  // A captured message that is not JSON makes nlohmann::json::parse throw.
  for (const std::string& text : sent) parsed.push_back(nlohmann::json::parse(text));
  return parsed;
}

std::vector<std::string> ConversationRig::types() const {
  std::vector<std::string> out;
  // A message with no "type" member gives an empty string.
  for (const nlohmann::json& message : messages()) out.push_back(message.value("type", ""));
  return out;
}

nlohmann::json ConversationRig::first(const std::string& type) const {
  for (const nlohmann::json& message : messages()) {
    if (message.value("type", "") == type) return message;
  }
  throw std::runtime_error("no " + type + " message");
}

}  // namespace pimlet::test
