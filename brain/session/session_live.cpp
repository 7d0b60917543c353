/*
 * Manages the live span, the turns added on top of a start prompt together with state updates.
 * render_state decides whether another update still fits in the model's sliding window; when it
 * does not, shed_history re-prefills the span as plain framed turns under "tNwh" (all turns but
 * the last) and "tNw" (every turn). Shedding can keep the half entry and the heard reply, so that
 * amend_last_reply can cut the last reply to what the user heard. end_amend then releases that
 * entry and re-pins the keys.
 */
#include "brain/session/session.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "brain/model/text_model.h"
#include "brain/session/history_text.h"
#include "brain/session/prompt_framing.h"
#include "life/prompt_state.h"

namespace pimlet::llama {
namespace {

// Updates stop being appended once the live span nears the sliding window: past it the early state
// block no longer sits in the model's view, and the span must be rebuilt with the state in front.
constexpr std::int64_t window_margin = 124;
constexpr std::int64_t max_live_room = 900;

// A window of 4096 gives min(3972, 900) = 900 and a window of 500 gives 376. A window smaller than
// the margin, zero included, gives the full 900.
std::int64_t live_room(std::int32_t window) {
  if (window < window_margin) return max_live_room;
  return std::min<std::int64_t>(window - window_margin, max_live_room);
}

}  // namespace

// Room is tested only while a span is live: with start_tokens 1000 and room 900, updates fit while
// the current entry holds fewer than 1900 tokens. A live span passes its context words, and
// otherwise the last remembered rendering is passed.
Session::StateBlock Session::render_state(std::string_view context) {
  const bool live = live_.turns != 0;
  bool room = true;
  if (live) {
    const std::uint64_t length = cache_.length(current_key_);
    room = static_cast<std::int64_t>(length) <
           static_cast<std::int64_t>(live_.start_tokens) + live_room(model_.sliding_window());
  }
  StateUpdate update =
      prompt_state_update(live ? std::string_view(live_.context_words) : std::string_view(),
                          live ? std::string_view() : std::string_view(live_.rendered_state), context, room);
  StateBlock block;
  if (update.rebuild) {
    block.shed = shed_history();
    block.reason = std::move(update.reason);
  }
  // Stores the context so that the next render without a live span compares against it.
  if (update.remember) live_.rendered_state.assign(context);
  block.state = std::move(update.text);
  block.updates = std::move(update.update);
  return block;
}

// Returns false when no span is live. Any other path returns true, either after re-prefilling the
// span or after rebuilding the whole prompt.
bool Session::shed_history() {
  if (live_.turns == 0) return false;
  // A reply that has not been amended but has a reference keeps the half entry, so that the last
  // turn can be reframed.
  const bool keep_amend = !live_.amended && !live_.reply_reference.empty();
  std::string reference = live_.reply_reference;
  std::string reply = live_.live_reply;

  const std::size_t count = turns_.size();
  // With 5 turns and 3 live, first_live is 2: base frames turns 2 and 3 onto the start prompt, and
  // full adds turn 4. The min keeps first_live at 0 if more turns are live than are stored.
  const std::size_t first_live = count - std::min<std::size_t>(live_.turns, count);
  std::string base = live_.start_prompt;
  for (std::size_t i = first_live; i + 1 < count; ++i) base = frame_turn(base, turns_[i]);
  std::string full = frame_turn(base, turns_.back());

  // The typing entry, the next-turn block and the chat entry were built on the live prompt, so
  // they go before the new entries.
  erase_entry(typing_key_);
  typing_key_.clear();
  erase_entry(block_key());
  drop_key(live_.chat_key);

  const std::string whole_key = "t" + std::to_string(count) + "w";
  // With a single live turn, base is the start prompt itself, so the half entry is the start entry
  // and is not prefilled again.
  const std::string half_key = live_.turns < 2 ? live_.start_key : "t" + std::to_string(count) + "wh";

  try {
    // If the start entry has been evicted, this throws to reach the full rebuild below.
    if (!cache_.contains(live_.start_key)) throw std::invalid_argument("words-only history was shed");
    if (half_key != live_.start_key)
      add_prefilled(cache_.prefill(half_key, base, live_.start_key, live_.start_key != "sys"));
    add_prefilled(cache_.prefill(whole_key, full, half_key, !(keep_amend || half_key == "sys")));
  } catch (const std::invalid_argument&) {
    // The prompt must always match the turns: rebuild it whole.
    install_base(true, turns_);
    return true;
  }

  // Drops the old current entry unless it is one of the bases that the new entries reuse.
  if (current_key_ != live_.start_key && current_key_ != half_key && current_key_ != "sys") erase_entry(current_key_);
  prompt_text_ = std::move(full);
  current_key_ = whole_key;
  clear_live();
  // clear_live wiped these values, so they are put back: the amend will frame the whole last turn
  // onto the half prompt.
  if (keep_amend) {
    live_.reply_reference = std::move(reference);
    live_.live_reply = std::move(reply);
    live_.chat_key = half_key;
    live_.chat_prompt = std::move(base);
    live_.reframe = true;
  }
  pin_keys();
  return true;
}

// Returns true only when the history changed. A cut that leaves the stored reply unchanged marks
// the reply amended and releases the chat entry, and any mismatch in reference or state returns
// false at once.
bool Session::amend_last_reply(std::string_view reference, double heard) {
  if (live_.amended || reference.empty() || reference != live_.reply_reference || live_.chat_key.empty() ||
      turns_.empty())
    return false;
  std::string reply = cut_to_heard(live_.live_reply, heard);
  if (reply == turns_.back().reply) {
    live_.amended = true;
    end_amend();
    return false;
  }
  erase_entry(typing_key_);
  typing_key_.clear();
  erase_entry(block_key());

  // The history takes the cut reply only once the prompt holds it, and the flag is set only then: a
  // failed decode leaves turns and prompt in agreement and the amend can be asked for again.
  HistoryTurn last = turns_.back();
  last.reply = std::move(reply);
  if (cache_.contains(live_.chat_key)) {
    // With reframe, chat_prompt ends before the last turn, so the whole turn is framed. Otherwise
    // only the cut reply is closed onto chat_prompt.
    std::string text =
        live_.reframe ? frame_turn(live_.chat_prompt, last) : close_model_turn(live_.chat_prompt, last.reply);
    add_prefilled(cache_.prefill(current_key_, text, live_.chat_key, false));
    prompt_text_ = std::move(text);
    turns_.back() = std::move(last);
    live_.amended = true;
    end_amend();
  } else {
    // The chat entry is gone, so the prompt is rebuilt from all turns. install_base clears the
    // live state, so no later amend can match.
    std::vector<HistoryTurn> amended = turns_;
    amended.back() = std::move(last);
    install_base(true, std::move(amended));
  }
  return true;
}

void Session::end_amend() {
  drop_key(live_.chat_key);
  live_.chat_key.clear();
  live_.chat_prompt.clear();
  live_.reframe = false;
  pin_keys();
}

}  // namespace pimlet::llama
