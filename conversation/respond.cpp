// Answering a human turn: from the pending turn to the brain request and the page's first messages.

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/command_rules.h"
#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "life/emotion_words.h"
#include "life/jar_world_tables.h"
#include "life/prompt_state.h"
#include "life/reply_note.h"
#include "life/summoning_cue.h"
#include "life/wake_state.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// The map from interaction id to request id keeps at most this many entries; the oldest inserted
// is evicted first.
constexpr std::size_t kRequestIdsKept = 128;
// The fact identities of the last eight turns; a turn without a fact counts as an empty string.
constexpr std::size_t kRecentFactIds = 8;
// Compared with differences of `now`, so both are in milliseconds: twenty seconds.
constexpr double kQuietPraiseWindowMs = 20000;
constexpr std::size_t kReturnWordsUnits = 300;
constexpr std::size_t kMergedStateLineUnits = 512;
constexpr std::size_t kMergedEventUnits = 4096;

// One engine per thread, seeded once; each draw lies in [0, 1).
double uniform_draw() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Sleep decisions: 1 means the turn is ignored while asleep, 2 means he wakes, and anything else
// means none.
const char* sleep_word(int decision) {
  switch (decision) {
    case 1:
      return "ignore";
    case 2:
      return "wake";
    default:
      return "none";
  }
}

std::u16string source_word(int kind) {
  switch (kind) {
    case 1:
      return u"voice";
    case 2:
      return u"voice_revision";
    default:
      return u"text";
  }
}

nlohmann::json message(const char* type) {
  nlohmann::json json = nlohmann::json::object();
  json["type"] = type;
  return json;
}

}  // namespace

bool Conversation::speech_stop(std::u16string_view words, double now) {
  if (!is_stop_request(words)) return false;
  prepared_typed_.reset();
  prefill_armed_ = false;
  interrupt_reply("speech stop", now);
  nlohmann::json stop = message("playback_stop");
  stop["reason"] = "speech stop";
  send(std::move(stop), now);
  return true;
}

// Kinds 0 to 2 are tested for a spoken stop first. While contemplating, the turn is only counted
// and then dropped. A newer turn replaces any pending one.
void Conversation::accept_human_turn(std::u16string text, int kind, std::string label, double now) {
  if (kind >= 0 && kind <= 2 && speech_stop(text, now)) return;
  prefill_armed_ = false;
  if (contemplating_) {
    ++stats_.contemplation_turns;
    return;
  }
  if (active_reply_) interrupt_reply("superseded", now);
  pending_turn_ = PendingTurn{std::move(text), kind, std::move(label), now};
  respond(now);
}

// Sets voice_turn_id_ first, so the repeated turn gets the same voice interaction id and respond
// treats it as a revision.
void Conversation::answer_again(std::optional<BargeInTurn::Turn> turn, double now) {
  if (!turn) return;
  trace("[heard] the interruption added nothing: answering %s again", turn->turn_id.c_str());
  voice_turn_id_ = turn->turn_id;
  accept_human_turn(std::move(turn->text), 2, "voice_revision", now);
}

// The detail is held only while interrupt_reply runs, and it is cleared afterwards.
void Conversation::barge_in(std::string detail, double now) {
  barge_in_detail_ = std::move(detail);
  interrupt_reply("barge_in", now);
  barge_in_detail_.clear();
}

void Conversation::merge_due_events(std::u16string& merged, double since, bool voice, int decision,
                                    std::u16string_view words, const std::string& request_id, double now) {
  // Due events merge only at home, when not away, with no sleep decision, with words present and
  // with events queued.
  if (!jar_mode_ || away_ || decision != 0 || words.empty() || jar_events_.size() == 0) return;
  const TakenEvents taken = jar_events_.take_due_at(now, since);
  if (taken.events.empty()) return;
  merged += catalog_wtext(133);
  merged += taken.text;
  for (const QueuedEvent& event : taken.events) {
    if (!event.target) continue;
    // For each targeted event, the first state line that starts with "<target>=" is appended, cut
    // to 512 units; for example, target "bowl" picks "bowl=full".
    const std::u16string head = *event.target + u"=";
    std::size_t at = 0;
    while (at < jar_state_.size()) {
      // When find gives npos, min turns it into the end of the state, and the next pass ends the
      // loop.
      const std::size_t end = std::min(jar_state_.find(u'\n', at), jar_state_.size());
      if (std::u16string_view(jar_state_).substr(at, end - at).starts_with(head)) {
        merged += u"\n";
        merged += std::u16string_view(jar_state_).substr(at, std::min<std::size_t>(end - at, kMergedStateLineUnits));
        break;
      }
      at = end + 1;
    }
  }
  merged += u"\n";
  if (merged.size() > kMergedEventUnits) merged.resize(kMergedEventUnits);
  // Stored on the voice turn's prepared record, where respond reads merged_events from for that
  // turn.
  if (voice) prepared_turns_[voice_turn_id_].merged_events = merged;
  std::vector<std::u16string> ids;
  for (const QueuedEvent& event : taken.events) ids.push_back(event.id);
  nlohmann::json merge = message("event_merge");
  merge["requestId"] = request_id;
  merge["eventIds"] = event_ids_json(ids);
  send(std::move(merge), now);
}

void Conversation::respond(double now) {
  // The pending turn waits while the brain is still running after a poll; a later call answers it.
  // While restoring, it is dropped.
  if (!pending_turn_) return;
  if (restoring_) {
    pending_turn_.reset();
    return;
  }
  if (brain_->running()) {
    brain::Polled polled = brain_->poll();
    stream_reply(polled.events, now);
    if (brain_->running()) return;
  }

  const PendingTurn turn = std::move(*pending_turn_);
  pending_turn_.reset();
  ++reply_serial_;
  // Revisions of one voice turn share the interaction id "native:<voice turn id>". A typed turn
  // gets "native:text:<serial>", so it is new every time. Each answer gets its own request id
  // "native:<serial>".
  const bool voice = turn.kind == 1 || turn.kind == 2;
  const std::string serial = std::to_string(reply_serial_);
  const std::string interaction_id = voice ? "native:" + voice_turn_id_ : "native:text:" + serial;
  const std::string request_id = "native:" + serial;
  const std::u16string interaction16 = js_text::utf8_to_utf16(interaction_id);
  const bool home = jar_mode_;
  const std::u16string& words = turn.text;

  // Praise and scolding move the emotions at once; a repeated good-dog praise is answered quietly.
  bool quiet = false;
  std::u16string feedback_word;
  if (home) {
    const std::optional<PraiseScoldCue> cue = classify_praise_scold(words);
    NamedLevels levels = emotions_ ? emotion_state_list(*emotions_) : NamedLevels{};
    if (const std::optional<PraiseScoldCue> change = apply_praise_scold(praise_records_, interaction16, cue, levels)) {
      emotions_ = emotion_state_from_list(levels);
      feedback_word = change->kind;
      nlohmann::json appraisal = message("emotion_appraisal");
      appraisal["id"] = "feedback:" + request_id;
      appraisal["interactionId"] = interaction_id;
      appraisal["feedback"] = js_text::utf16_to_utf8(change->kind);
      appraisal["delta"] = named_values_to_json(change->effects);
      send(std::move(appraisal), now);
    }
    // For example, praise at 0 ms and the same good-dog praise in a new interaction at 5000 ms
    // makes the second one quiet. Within one interaction, it stays quiet only once an earlier
    // reply was already quiet.
    quiet = cue && cue->kind == u"praise" && is_good_dog_praise(words) && last_feedback_ &&
            last_feedback_->word == u"praise" && now - last_feedback_->time < kQuietPraiseWindowMs &&
            (last_feedback_->interaction_id != interaction_id || last_feedback_->quiet);
    if (cue) {
      last_feedback_ = LastFeedback{cue->kind, interaction_id, now, quiet};
    } else {
      // Any turn without a cue clears the record, so only consecutive praises can go quiet.
      last_feedback_.reset();
    }
  }

  // The sleep decision and the prompt context of the turn.
  std::u16string prompt;
  bool context_slot = false;
  std::string time_stamp;
  int decision = 0;
  std::u16string merged_events;
  if (voice) {
    const PreparedTurn& prepared = prepare_turn(voice_turn_id_, u"");
    prompt = prepared.prompt;
    context_slot = prepared.context_slot;
    time_stamp = prepared.time_stamp;
    decision = prepared.sleep_decision;
    merged_events = prepared.merged_events;
  } else {
    // Once the state shows sleep, a prepared typed turn is discarded, so its sleep decision is
    // worked out again.
    if (state_is_asleep(jar_state_)) prepared_typed_.reset();
    if (prepared_typed_) {
      prompt = prepared_typed_->prompt;
      context_slot = prepared_typed_->context_slot;
      time_stamp = prepared_typed_->time_stamp;
      decision = prepared_typed_->sleep_decision;
      prepared_typed_.reset();
    } else {
      // With a context slot, the words stay out of the prompt and the prompt stays out of the
      // line; it travels as the chat context instead.
      context_slot = jar_mode_ && !away_;
      const WakeResult woken = rewrite_state_on_wake(prompt_state_block(), jar_mode_, uniform_draw(), true, words);
      decision = woken.outcome;
      prompt = build_prompt(woken.text, context_slot ? std::u16string_view() : std::u16string_view(words));
      time_stamp = local_time_stamp();
    }
    // Only typed turns reach this, since voice turns take their decision from prepare_turn. An
    // ignored typed turn still gets through when it is a command or a picture command.
    if (decision == 1 && !command_from_words(words) && !pictures_.parse_spoken_command(words)) {
      ++stats_.asleep_ignored;
      nlohmann::json sleeping = message("sleep_response");
      sleeping["turnId"] = nullptr;
      sleeping["wake"] = false;
      send(std::move(sleeping), now);
      trace("[speech] ignored: he is asleep and reading is not hearing");
      return;
    }
    if (decision == 2) {
      nlohmann::json waking = message("sleep_response");
      waking["turnId"] = nullptr;
      waking["wake"] = true;
      send(std::move(waking), now);
    }
  }

  // The events due since the voice turn was prepared, or since the typed turn arrived.
  merge_due_events(merged_events, voice ? prepare_turn(voice_turn_id_, u"").prepared_at : turn.time, voice, decision,
                   words, request_id, now);

  // Memory: the fact answer comes before learning from the same words.
  const std::vector<std::u16string> recent(recent_fact_ids_.begin(), recent_fact_ids_.end());
  const std::optional<FactAnswer> fact = memory_->fact_answer_block(words, prompt, recent);
  memory_->learn_from_utterance(words, interaction16, source_word(turn.kind));

  const std::u16string cue_text = track_phrase(summoning_, interaction16);
  // The summoning record is saved only when the phrase gave a cue.
  if (!cue_text.empty()) save_summoning();

  const std::u16string line =
      event_turn_text(context_slot ? std::u16string_view() : std::u16string_view(prompt), cue_text,
                      js_text::utf8_to_utf16(time_stamp), u"", words, false);

  ReplyPrompt reply_prompt;
  reply_prompt.wake_outcome = decision;
  reply_prompt.typed = !voice;
  reply_prompt.human_words = words;
  reply_prompt.last_line = last_spoken_;
  reply_prompt.backstory = memory_->backstory_for_question(words);
  // Saved after both the learning and the backstory lookup above.
  save_memories();
  reply_prompt.praise_kind = feedback_word;
  if (fact) reply_prompt.memory_extra = fact->answer;
  reply_prompt.returned_after_betrayal = game_return_.after_betrayal;
  reply_prompt.returned_angry = game_return_.angry;
  reply_prompt.returned_plain = game_return_.plain;
  reply_prompt.return_note = game_return_.item;

  ResponseRequest request;
  request.text = words;
  request.key = interaction16;
  request.kind = static_cast<std::uint32_t>(turn.kind);
  request.answers_human = 1;
  std::optional<PictureCommand> picture_command;
  if (home) {
    picture_command = pictures_.parse_spoken_command(words);
    if (picture_command) {
      reply_prompt.picture_reply = true;
      reply_prompt.picture_reply_text = picture_command->note;
    } else {
      reply_prompt.pictures = pictures_.prompt_sections(words);
    }
    const EmotionState levels = emotions_.value_or(EmotionState{});
    // Without feelings he never trusts enough for the trick.
    request.play_dead_answer = emotions_ ? answer_play_dead(words, levels.trust, levels.fear, levels.irritation)
                                         : answer_play_dead(words, 0, 1, 1);
    reply_prompt.special_request = request.play_dead_answer.has_value() || picture_command.has_value() ||
                                   command_from_words(words).has_value();
  }

  const ReplyNote note = describe_jar_event(reply_prompt);
  line_text_ = js_text::utf16_to_utf8(line);
  suffix_text_ = js_text::utf16_to_utf8(note.note);
  if (!merged_events.empty()) suffix_text_ += js_text::utf16_to_utf8(merged_events);
  last_human_text_ = words;
  if (request.play_dead_answer) {
    suffix_text_ += request.play_dead_answer->code == u"Y"
                        ? "\nPLAY DEAD REQUEST: You feel relaxed and trusting. Play along by lying down, ACT:Y:-. "
                          "Briefly acknowledge the trick.\n"
                        : "\nPLAY DEAD REQUEST: You do not feel relaxed and trusting enough for this trick. Briefly "
                          "decline. ACT:N:-.\n";
  }
  // During the return window, the current words are repeated after the return note, cut to 300
  // units.
  if (home && !words.empty() && now < game_return_.words_until) {
    suffix_text_ += "\nCURRENT HUMAN (answer this; do not replay the return speech)\n" +
                    js_text::utf16_to_utf8(std::u16string_view(words).substr(0, kReturnWordsUnits)) + "\n";
  }
  // One entry per answered turn, empty when no fact answered it, so the window always covers the
  // last eight turns.
  recent_fact_ids_.push_back(fact ? fact->identity : std::u16string());
  while (recent_fact_ids_.size() > kRecentFactIds) recent_fact_ids_.pop_front();
  // Without emotions the mood falls back to "neutral"; otherwise choose_mood also sees the
  // previous mood.
  mood_ = emotions_ ? choose_mood(*emotions_, mood_) : u"neutral";
  appraisal_->add_experience(interaction16, u"Human: " + words, now);
  cancel_continuation("activity");
  cancel_appraisal(now, false);

  // A quiet praise skips the brain: the page gets start, done and complete with empty text. This
  // path is never taken on waking or with merged events, because those need a spoken reply. It
  // still counts as a started request.
  if (quiet && decision != 2 && merged_events.empty()) {
    ++stats_.requests_started;
    ++stats_.quiet_replies;
    if (!voice) {
      nlohmann::json user = message("user_message");
      user["requestId"] = request_id;
      user["source"] = "text";
      user["text"] = js_text::utf16_to_utf8(words);
      send(std::move(user), now);
    }
    nlohmann::json start = message("assistant_start");
    start["requestId"] = request_id;
    start["source"] = turn.label;
    start["quiet"] = true;
    send(std::move(start), now);
    nlohmann::json done = message("assistant_done");
    done["requestId"] = request_id;
    done["source"] = turn.label;
    done["text"] = "";
    done["act"] = nullptr;
    done["quiet"] = true;
    send(std::move(done), now);
    nlohmann::json complete = message("assistant_complete");
    complete["requestId"] = request_id;
    send(std::move(complete), now);
    ++stats_.quiet_completed;
    return;
  }

  brain::ChatRequest chat;
  chat.line = line_text_;
  chat.suffix = suffix_text_;
  chat.human = js_text::utf16_to_utf8(note.memory_context);
  if (context_slot) chat.context = turn_context(prompt);
  chat.reference = request_id;
  chat.temperature = config_.temperature;
  chat.top_p = config_.top_p;
  chat.max_tokens = note.token_limit;
  chat.keep = note.persistent;
  // While away, the brain is asked to require an action.
  chat.require_action = away_;
  last_context_text_ = chat.context ? chat.context->words : std::string();
  brain::Started started = brain_->start(std::move(request), std::move(chat));
  ++stats_.requests_started;
  nlohmann::json brain_request = message("brain_request");
  brain_request["requestId"] = request_id;
  brain_request["lineChars"] = line_text_.size();
  brain_request["suffixChars"] = suffix_text_.size();
  brain_request["memoryReference"] = fact.has_value();
  brain_request["summoningCue"] = !cue_text.empty();
  brain_request["sleep"] = sleep_word(decision);
  send(std::move(brain_request), now);

  // When the brain fails to start, there is no active reply and the request map is left unchanged;
  // the page only gets an error.
  if (!started.error.empty() || started.ticket == 0) {
    nlohmann::json error = message("assistant_error");
    error["requestId"] = request_id;
    error["message"] = started.error.empty() ? std::string("brain slot unavailable") : started.error;
    send(std::move(error), now);
    return;
  }

  ActiveReply reply;
  reply.brain_ticket = started.stream;
  reply.request_id = request_id;
  reply.source = turn.label;
  reply.interaction_id = interaction_id;
  reply.human_text = words;
  if (voice) reply.voice_turn_id = voice_turn_id_;
  reply.request_time = turn.time;
  reply.backstory = reply_prompt.backstory;
  reply.returned_after_betrayal = game_return_.after_betrayal;
  reply.returned_angry = game_return_.angry;
  reply.returned_with_item = game_return_.item.has_value();

  // A seen interaction id means a revised voice transcript. The old request's plan note goes, the
  // page is told to cancel its actions, and the entry points to the new request.
  const bool revision = request_ids_.contains(interaction_id);
  if (const auto revised = request_ids_.find(interaction_id); revised != request_ids_.end()) {
    const std::string old_request = revised->second;
    if (plan_notes_.erase(old_request) != 0) {
      plan_note_keys_.erase(std::remove(plan_note_keys_.begin(), plan_note_keys_.end(), old_request), plan_note_keys_.end());
    }
    nlohmann::json cancel = message("action_cancel");
    cancel["requestId"] = old_request;
    cancel["reason"] = "transcript revised";
    send(std::move(cancel), now);
    revised->second = request_id;
  } else {
    // Revisions do not refresh an entry's place in the eviction order, which is by first
    // insertion.
    request_ids_.emplace(interaction_id, request_id);
    request_keys_.push_back(interaction_id);
    while (request_keys_.size() > kRequestIdsKept) {
      request_ids_.erase(request_keys_.front());
      request_keys_.pop_front();
    }
  }
  if (!words.empty()) {
    life_->defer_pending_wants();
    // Wants from the earlier version of a revised voice turn are cancelled.
    if (voice && revision) life_->cancel_wants_of_turn(interaction_id);
    reply.event_context = life_->last_event;
    life_dirty_ = true;
  }

  active_reply_ = std::move(reply);
  page_playing_ = false;
  page_playback_reported_ = false;
  // Only typed words are echoed to the page as a user message.
  if (!voice) {
    nlohmann::json user = message("user_message");
    user["requestId"] = request_id;
    user["source"] = "text";
    user["text"] = js_text::utf16_to_utf8(words);
    send(std::move(user), now);
  }
  nlohmann::json start = message("assistant_start");
  start["requestId"] = request_id;
  start["source"] = turn.label;
  if (voice && !closed_turn_id_.empty()) start["closedTurnId"] = closed_turn_id_;
  start["audioSerial"] = reply_serial_;
  if (binary_sink_) start["audioBinary"] = true;
  send(std::move(start), now);
  // Events that came back with the start are streamed at once, before any later poll.
  stream_reply(started.events, now);
}

}  // namespace pimlet
