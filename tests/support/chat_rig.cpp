/*
 * Implements the chat rig: a text model that replays a fixed token script as its reply to each
 * prompt, and a session built over it with the fixture tokenizer and policy. It also supplies
 * helpers that record streamed events, capture the log and hold a lock from another thread.
 * ReplyScriptModel wraps ScriptedTextModel and re-arms on clear or restore, so the next forward
 * that asks for logits restarts the script at the right position. ChatRig builds model, policy and
 * session in member order, then installs the base prompt under the session's lock.
 */
#include "tests/support/chat_rig.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/support/generation_rig.h"

namespace pimlet::test {

ReplyScriptModel::ReplyScriptModel(std::int32_t capacity, std::vector<std::int32_t> script)
    : inner_(capacity, std::move(script), 0, fixture_eos) {}

void ReplyScriptModel::forward(std::span<const std::int32_t> tokens, llama::LogitsMode mode) {
  // Forwards without logits, such as prompt prefill, pass straight through uncounted and leave the
  // model armed.
  if (mode != llama::LogitsMode::none) {
    if (armed_) {
      // The script's first token is read from the row of the prompt's last token.
      inner_.set_reply_start(inner_.size() + static_cast<std::int32_t>(tokens.size()));
      armed_ = false;
      reply_steps_ = 0;
    }
    // The hook runs before inner_.forward, so a test can act ahead of the step it is told about.
    if (on_reply_step) on_reply_step(reply_steps_);
    ++reply_steps_;
  }
  inner_.forward(tokens, mode);
}

void ReplyScriptModel::restore(std::shared_ptr<const llama::Snapshot::Entry> entry) {
  inner_.restore(std::move(entry));
  armed_ = true;
}

void ReplyScriptModel::clear() {
  inner_.clear();
  armed_ = true;
}

std::vector<std::int32_t> reply_script(std::string_view text) {
  std::vector<std::int32_t> tokens = fixture_tokenizer().encode(text);
  tokens.push_back(fixture_eos);
  return tokens;
}

ChatRig::ChatRig(ChatRigOptions options)
    : model(options.capacity, reply_script(options.reply)),
      policy(fixture_policy()),
      session(model, nullptr, *policy, nullptr, fixture_tokenizer(), {fixture_eos}, options.base, options.keep,
              options.slack, std::uint64_t{10} << 30, std::uint64_t{12} << 30) {
  std::lock_guard<std::mutex> hold(session.lock());
  session.install_base(true, {});
}

llama::Session::Chat chat_of(std::string line, bool keep) {
  llama::Session::Chat chat;
  chat.line = std::move(line);
  chat.keep = keep;
  chat.seed = 7;
  chat.max_tokens = 24;
  return chat;
}

llama::Session::ChatCallback ChatEvents::callback() {
  return [this](llama::Session::Event kind, std::string_view text, const llama::Session::Reply& reply) {
    // Text is stored as an owned string because only a view is passed in.
    seen.push_back({kind, std::string(text)});
    return answer ? answer(kind, text, reply) : true;
  };
}

std::vector<llama::Session::Event> ChatEvents::kinds() const {
  std::vector<llama::Session::Event> out;
  for (const Seen& s : seen) out.push_back(s.kind);
  return out;
}

std::vector<std::string> ChatEvents::pieces() const {
  std::vector<std::string> out;
  for (const Seen& s : seen)
    if (s.kind == llama::Session::Event::text) out.push_back(s.text);
  return out;
}

std::string log_of(const std::function<void()>& fn) {
  // On a throw the capture is ended and its text dropped before rethrowing, so stderr is not left
  // redirected.
  testing::internal::CaptureStderr();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

void while_held(std::mutex& lock, const std::function<void()>& fn) {
  std::promise<void> held;
  std::promise<void> release;
  // fn starts only after the holder has signalled that it owns the lock, and release then join end
  // the holder on both the normal and the thrown path.
  std::thread holder([&] {
    std::lock_guard<std::mutex> hold(lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  try {
    fn();
  } catch (...) {
    release.set_value();
    holder.join();
    throw;
  }
  release.set_value();
  holder.join();
}

std::size_t special_count(std::span<const std::int32_t> tokens) {
  const std::vector<bool>& special = fixture_tokenizer().tables().special;
  std::size_t count = 0;
  for (const std::int32_t id : tokens)
    if (id >= 0 && static_cast<std::size_t>(id) < special.size() && special[static_cast<std::size_t>(id)]) ++count;
  return count;
}

}  // namespace pimlet::test
