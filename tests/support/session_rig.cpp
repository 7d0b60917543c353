/*
 * Builds the session rig and gives tests a way into a session's internals. The rig constructor
 * wires the fake model through the recorder, takes the fixture policy and tokenizer, and installs
 * the base prompt under the session lock. live_turn repeats, directly on the session's fields, the
 * cache and bookkeeping steps that commit one live turn, and returns the state block it rendered.
 */
#include "tests/support/session_rig.h"

#include <mutex>
#include <string>

#include "brain/session/history_text.h"
#include "brain/session/prompt_framing.h"
#include "tests/support/generation_rig.h"

namespace pimlet::test {

// Members are built in declaration order, so fake exists before the recorder wraps it, and the
// policy exists before the session is given it.
SessionRig::SessionRig(SessionRigOptions options)
    : fake(options.capacity),
      model(fake),
      policy(fixture_policy()),
      session(model, nullptr, *policy, nullptr, fixture_tokenizer(), {fixture_eos}, options.base, options.keep,
              options.slack, options.budget, options.hard_limit) {
  // install_base is called with the session's own lock held.
  std::lock_guard<std::mutex> hold(session.lock());
  session.install_base(true, {});
}

}  // namespace pimlet::test

namespace pimlet::llama {

Session::StateBlock SessionTestAccess::live_turn(Session& s, std::string_view context, std::string_view line,
                                                 std::string_view reply, std::string_view reference) {
  Session::StateBlock block = s.render_state(context);
  const std::string body = block.state + block.updates + std::string(line);
  // N+1 is the next turn number: with two turns committed, the prompt is cached under "t3p" and
  // the finished turn under "t3".
  const std::string n1 = std::to_string(s.turns_.size() + 1);
  const std::string chat_key = "t" + n1 + "p";
  const std::string framed = s.frame_prompt(s.prompt_text_, body, false);
  s.cache_.prefill(chat_key, framed, s.current_key_, false);

  HistoryTurn turn = make_history_turn(body, reply, "", false);
  s.erase_entry(s.block_key());
  s.erase_entry(s.typing_key_);
  s.typing_key_.clear();
  const std::string new_key = "t" + n1;
  // Only the first live turn records where the live run began: the key, prompt text and cached
  // length it started from.
  if (s.live_.turns == 0) {
    s.live_.start_key = s.current_key_;
    s.live_.start_prompt = s.prompt_text_;
    s.live_.start_tokens = s.cache_.length(s.current_key_);
  }
  // Any earlier live prompt key is dropped before the new one replaces it.
  s.drop_key(s.live_.chat_key);
  std::string text = close_model_turn(framed, turn.reply);
  s.cache_.prefill(new_key, text, chat_key, false);
  // The previous key is erased unless it is the live run's start, which is kept.
  if (s.current_key_ != s.live_.start_key) s.erase_entry(s.current_key_);
  s.prompt_text_ = std::move(text);
  s.current_key_ = new_key;
  s.live_.chat_key = chat_key;
  s.live_.chat_prompt = framed;
  s.live_.reframe = false;
  s.live_.context_words.assign(context);
  s.live_.rendered_state.clear();
  s.live_.reply_reference.assign(reference);
  s.live_.live_reply = turn.reply;
  s.live_.amended = false;
  ++s.live_.turns;
  s.turns_.push_back(std::move(turn));
  // Pinning runs after every key and turn is updated, so it sees the new current and live keys.
  s.pin_keys();
  return block;
}

}  // namespace pimlet::llama
