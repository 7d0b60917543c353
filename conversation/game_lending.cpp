// Lending the jar's brain and voice to a game visit, and taking them back: the jar stops what it
// does, the game's hooks receive the brain's results, game speech runs through the jar's speech
// output, and afterwards the jar's own prompt is prefilled again.

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

constexpr double kRetryMs = 100;
constexpr double kRestoreTimeoutMs = 30000;
constexpr std::uint64_t kGameSpeechIds = 2000000;

pocket::Policy::Options neutral_style() {
  pocket::Policy::Options style;
  style.mood = "neutral";
  return style;
}

}  // namespace

nlohmann::json Conversation::suspend_for_game(double now) {
  clock_ = std::max(clock_, now);
  nlohmann::json dialogue = nlohmann::json::array();
  for (const DialogueLine& line : recent_dialogue_) {
    dialogue.push_back({{"role", js_text::utf16_to_utf8(line.role)}, {"text", js_text::utf16_to_utf8(line.text)}});
  }
  pictures_paused_ = true;
  picture_tick_ = -1;
  // The game wants the brain now, not after a picture pass that may run for seconds.
  cancel_picture_inspection();
  cancel_contemplation(now);
  cancel_continuation("activity");
  appraisal_->clear_awaiting();
  queued_greeting_.reset();
  set_aside_greeting_.reset();
  set_aside_turn_.clear();
  pending_turn_.reset();
  interrupt_reply("socket_closed", now, true);
  page_playing_ = false;
  page_playback_reported_ = false;
  // The game's hooks receive every typing result from here on, so a jar ticket left set would never be
  // answered and would keep the jar from warming up again after the visit.
  warm_up_ticket_ = 0;
  warm_up_cancelled_ = false;
  warm_up_due_ = -1;
  prefill_ticket_ = 0;
  prefill_tickets_.clear();
  stop_turn_prefill();
  speech_waiting_.clear();
  voice_turn_open_ = false;
  jar_suspended_ = true;
  restoring_ = false;
  return dialogue;
}

void Conversation::install_game_hooks(GameBrainHooks hooks) { game_hooks_ = std::move(hooks); }

std::string Conversation::personality_text() const { return js_text::utf16_to_utf8(personality_.block_text); }

nlohmann::json Conversation::emotions_json() const {
  nlohmann::json levels = nlohmann::json::object();
  if (!emotions_) return levels;
  const EmotionState& e = *emotions_;
  // The keys in the order of the levels; the message's own object type orders them by name anyway.
  const std::pair<const char*, double> named[] = {{"fear", e.fear},
                                                  {"irritation", e.irritation},
                                                  {"pride", e.pride},
                                                  {"curiosity", e.curiosity},
                                                  {"playfulness", e.playfulness},
                                                  {"sadness", e.sadness},
                                                  {"affection", e.affection},
                                                  {"awe", e.awe},
                                                  {"trust", e.trust}};
  for (const auto& [name, level] : named) levels[name] = level;
  return levels;
}

void Conversation::restore_after_game(double now) {
  clock_ = std::max(clock_, now);
  game_hooks_ = GameBrainHooks{};
  stop_game_speech();
  jar_suspended_ = false;
  restoring_ = true;
  restore_ = RestoreState{};
  restore_.start = now;
  if (brain_->loaded() && jar_state_.empty()) {
    // A game can start before the jar page ever sent its world: there is no jar context to put back,
    // and the page's next world builds it with its first turn. Counting this as a failure would keep
    // the game host returning, and the jar page's messages with it, for good.
    restoring_ = false;
    trace("[game_return] restored without a jar world");
    resume_after_restore(now);
    return;
  }
  const std::u16string prompt = build_prompt(jar_state_, u"");
  restore_.context = turn_context(prompt);
  restore_.text = restore_.context ? std::string("HUMAN\n") : js_text::utf16_to_utf8(prompt) + "HUMAN\n";
  if (brain_->loaded()) {
    restore_.ticket = brain_->typing(restore_.text, false, restore_.context);
    if (restore_.ticket == 0) restore_.retry = now + kRetryMs;
    return;
  }
  restoring_ = false;
  restore_.failed = true;
  send({{"type", "assistant_error"}, {"message", "Jar world is unavailable"}}, now);
  pictures_paused_ = false;
  if (picture_tick_ < 0) picture_tick_ = now + kRetryMs;
}

void Conversation::resume_after_restore(double now) {
  pictures_paused_ = false;
  if (picture_tick_ < 0) picture_tick_ = now + kRetryMs;
  appraisal_->set_last_experience_time(now);
  proactive_due_at_ = now;
}

void Conversation::poll_restore(double now) {
  if (!restoring_) return;
  if (restore_.retry >= 0 && now >= restore_.retry) {
    restore_.retry = -1;
    restore_.ticket = brain_->typing(restore_.text, false, restore_.context);
    if (restore_.ticket == 0) restore_.retry = now + kRetryMs;
  }
  if (now - restore_.start > kRestoreTimeoutMs) {
    restoring_ = false;
    restore_.failed = true;
    send({{"type", "brain_prefill"}, {"restored", false}, {"error", "Jar response cache restoration timed out"}}, now);
    pictures_paused_ = false;
    if (picture_tick_ < 0) picture_tick_ = now + kRetryMs;
  }
}

bool Conversation::finish_restore(const brain::Typing& typing, double now) {
  if (!restoring_ || typing.ticket == 0 || typing.ticket != restore_.ticket) return false;
  if (typing.typing.skipped || !typing.error.empty()) {
    restore_.retry = now + kRetryMs;
    return true;
  }
  restoring_ = false;
  send({{"type", "brain_prefill"},
        {"restored", true},
        {"how", typing.typing.how},
        {"tokens", typing.typing.entry_tokens},
        {"reused", typing.typing.reused_tokens},
        {"ms", typing.elapsed_ms},
        {"wallMs", now - restore_.start}},
       now);
  resume_after_restore(now);
  return true;
}

std::uint64_t Conversation::begin_game_speech(double now, bool release_held) {
  if (release_held && game_speech_.active && held_speech_.holding && held_speech_.finished && !held_speech_.dropped &&
      held_speech_.total > 0) {
    held_speech_.holding = false;
    release_pending_ = true;
    return game_speech_.serial;
  }
  clock_ = std::max(clock_, now);
  stop_game_speech();
  game_speech_.serial = ++reply_serial_;
  game_speech_.response_id = game_speech_.serial + kGameSpeechIds;
  game_speech_.chunks = 0;
  game_speech_.active = true;
  game_speech_.style.reset();
  ResponseItem begin;
  begin.kind = ResponseItem::started;
  begin.reply_id = game_speech_.response_id;
  if (speech_->feed(begin, neutral_style()) == ConversationSpeech::busy)
    game_speech_.waiting.push_back(std::move(begin));
  return game_speech_.serial;
}

void Conversation::game_speech_segment(std::uint64_t index, std::u16string_view text,
                                       const pocket::Policy::Options& style) {
  if (release_pending_) {
    release_pending_ = false;
    if (index == 0 && text == held_text_) {
      // The released audio already carries this line.
      held_text_.clear();
      return;
    }
  }
  if (!game_speech_.active) return;
  game_speech_.style = style;
  ResponseItem segment;
  segment.kind = ResponseItem::speech;
  segment.reply_id = game_speech_.response_id;
  segment.index = index;
  segment.text = std::u16string(text);
  if (!game_speech_.waiting.empty() || speech_->feed(segment, style) == ConversationSpeech::busy) {
    game_speech_.waiting.push_back(std::move(segment));
  }
}

void Conversation::stop_game_speech() {
  held_speech_.clear();
  held_text_.clear();
  release_pending_ = false;
  if (!game_speech_.active) return;
  game_speech_.waiting.clear();
  ResponseItem stop;
  stop.kind = ResponseItem::stop_playing;
  stop.reply_id = game_speech_.response_id;
  speech_->feed(stop, neutral_style());
  game_speech_.active = false;
  game_speech_.style.reset();
}

bool Conversation::return_greeting_waiting() const {
  if (queued_greeting_) return true;
  return active_reply_ && active_reply_->source == "game_return" && active_reply_->first_audio_time < 0;
}

void Conversation::hold_game_speech(std::u16string line) {
  held_speech_.holding = true;
  held_text_ = std::move(line);
}

}  // namespace pimlet
