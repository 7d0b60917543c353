/*
 * Takes a human line or a world event and turns it into exactly one reply. human_utterance filters
 * it, handles stop requests and quiet or talk-again preferences, picks or freezes the turn's world
 * snapshot, tracks pointing follow-ups, counts revisions of a turn id, logs pointer diagnostics
 * and records answers to the companion's questions before opening the reply with begin_reply. It
 * then takes one route: a fixed line through speak_fast for preferences, generate_reply when no
 * action steps come out, or binding the steps into an action batch followed by a brain reply with
 * a command note or the plan's own line spoken fast. Cancelling and finishing can clear active, so
 * each route checks it again.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "conversation/conversation.h"
#include "game/host/runtime_support.h"
#include "game/host/utterance_text.h"
#include "game/scenes/visits/game_visit.h"
#include "game/scenes/world/pointing_prompt.h"
#include "life/emotion_words.h"
#include "life/jar_world_tables.h"
#include "memory/cached_memory_store.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// Revision counts are kept for the 64 most recent turn ids; the answered list keeps 8.
constexpr std::size_t kRepeatTurns = 64;
constexpr std::size_t kAnsweredQuestions = 8;
// A follow-up like "what about now" counts only within 30 s of the pointing question, in the same
// area.
constexpr double kPointingFollowUpMs = 30000;
constexpr std::size_t kPreviousAnswerEntry = 24;

// Matches a whole line such as "Pimlet, please be quiet!"; the talk-again rule matches lines like
// "you can talk again".
constexpr std::string_view kQuietRule =
    R"(^(?:pimlet[, ]+)?(?:please )?(?:be quiet|quiet|stop talking|no more (?:talking|chatter)|silence)[.!?]*$)";
constexpr std::string_view kTalkAgainRule =
    R"(^(?:pimlet[, ]+)?(?:please )?(?:you can talk(?: again)?|talk again|warnings on|you can speak(?: again)?)[.!?]*$)";
// Matches only a bare follow-up, e.g. "and what about now?".
constexpr std::string_view kFollowUpRule = R"(^(?:and )?(?:what about now|how about now|now)[.!?]*$)";
// Whole-word throw verbs keep the line away from the planner.
constexpr std::string_view kThrowRule = R"(\b(?:threw|thrown|tossed|lobbed)\b)";

constexpr const char16_t* kTargetGone = u"That target is no longer available.";

const game::Json* world_of(const std::shared_ptr<GameRuntime::Turn>& turn) {
  return turn && turn->snapshot ? turn->snapshot->world.get() : nullptr;
}

// Empty when the turn has no world or the world is not an object.
std::string game_id_of(const game::Json* world) {
  return world != nullptr && world->is_object() ? game::field_text(*world, "gameId", "") : std::string();
}

// The focus member's entity, when it is an object.
const game::Json* focus_entity(const game::Json* world, const char* key) {
  const game::Json* entity = js_text::member(js_text::member(world, "focus"), key);
  return entity != nullptr && entity->is_object() ? entity : nullptr;
}

std::string json_literal(std::u16string_view text) {
  // Dumps the text as a quoted JSON string; invalid UTF-8 is replaced rather than thrown on.
  return nlohmann::json(js_text::utf16_to_utf8(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An empty id counts as not given.
const std::string* given(const std::optional<std::string>& id) { return id && !id->empty() ? &*id : nullptr; }

// The pointer diagnostics completed with what the human looked at when the turn froze, and now.
nlohmann::json with_focus(nlohmann::ordered_json log, const game::Snapshot& snapshot, const game::Json* current) {
  const game::Json* frozen = snapshot.world.get();
  const game::Json* focus = js_text::member(frozen, "focus");
  // The ray is copied only together with a rayHit.
  if (focus != nullptr && focus->is_object() && focus->contains("rayHit")) {
    log["rayHit"] = focus->at("rayHit");
    if (focus->contains("ray")) log["ray"] = focus->at("ray");
  }
  // Frozen and current focus are logged side by side, so a pointer that moved after the turn froze
  // shows up.
  log["lastThrown"] = snapshot.thrown ? *snapshot.thrown : game::Json(nullptr);
  log["target"] = game::entity_summary(focus_entity(frozen, "lookTarget"));
  log["ground"] = game::entity_summary(focus_entity(frozen, "lookSurface"));
  log["currentTarget"] = game::entity_summary(focus_entity(current, "lookTarget"));
  log["currentGround"] = game::entity_summary(focus_entity(current, "lookSurface"));
  return nlohmann::json(log);
}

}  // namespace

void CompanionRuntime::human_utterance(const std::string& raw_text, const Utterance& utterance, double now) {
  raise_clock(now);
  const std::u16string text = game::utterance_text(raw_text);
  const bool event = utterance.source == "event";

  // Protected speech blocks human lines but never events.
  if (!ready() || text.empty() || !world.snapshot() || (!event && speech_protected())) return;

  bool quiet_rule = false;
  bool talk_rule = false;
  if (!event) {
    deferred_event.reset();
    // A stop request ends speech, text and pending reactions, then returns without opening any
    // reply.
    if (is_stop_request(text)) {
      last_human_speech_at = now;
      human_active_at = now;
      clear_reaction_json();
      if (social) social->clear_question();
      cancel_reply("speech stop", now);
      cancel_text(std::nullopt, now);
      send({{"type", "playback_stop"}, {"reason", "speech stop"}});
      victory_owed = false;
      return;
    }
    note_social_interruption();
    context_until = -1;
    // Any human line marks the prepared context stale.
    context_stale = true;
    last_human_speech_at = now;
    clear_reaction_json();
    quiet_rule = game::rule_test(kQuietRule, text);
    talk_rule = game::rule_test(kTalkAgainRule, text);
  } else {
    context_until = -1;
  }
  const bool preference = quiet_rule || talk_rule;
  // Quiet sets the carried flag, talk-again clears it.
  if (preference) set_carried_flag(quiet_rule);

  std::shared_ptr<Turn> spoken;
  // The closed turn is preferred, then the live one; otherwise a new turn is frozen now and, with
  // a turn id, stored for reuse.
  if (utterance.closed_turn_id && prepared_turns.contains(*utterance.closed_turn_id)) {
    spoken = prepared_turns.at(*utterance.closed_turn_id);
  } else if (utterance.turn_id && prepared_turns.contains(*utterance.turn_id)) {
    spoken = prepared_turns.at(*utterance.turn_id);
  } else {
    spoken = turn_context(utterance.turn_id, text, now);
  }
  const game::Json* turn_world = world_of(spoken);
  const bool web_turn = game_id_of(turn_world) == game::kWebGameId;
  const bool web_game = runtime_game_id == game::kWebGameId;
  const std::u16string scene = spoken && spoken->snapshot ? spoken->snapshot->area : std::u16string();

  if (!event && web_turn && actions.single_referent && spoken && spoken->snapshot) {
    if (const std::optional<std::string> referent = actions.single_referent(text, *spoken->snapshot)) {
      const game::Json id = *referent;
      // Only a single resolved referent is noted as discussed.
      world.note_fact("discussed", &id);
    }
  }

  const bool pointing_followup = web_game && !event && pointing_anchor && pointing_anchor->scene == scene &&
                                 now - pointing_anchor->at <= kPointingFollowUpMs &&
                                 game::rule_test(kFollowUpRule, text);
  bool status_question = false;
  if (!event) {
    // A pointing question or follow-up renews the anchor; any other human line clears it, so
    // follow-ups can chain while each stays within 30 s.
    if (web_game && (game::asks_about_pointed(text) || pointing_followup)) {
      pointing_anchor = PointingAnchor{scene, now};
    } else {
      pointing_anchor.reset();
    }
    status_question = actions.is_status_question && actions.is_status_question(text);
  }

  std::string id;
  // The id prefers turn_id over closed_turn_id, the reverse of the snapshot lookup above.
  if (utterance.turn_id) {
    id = *utterance.turn_id;
  } else if (utterance.closed_turn_id) {
    id = *utterance.closed_turn_id;
  } else {
    id = "text-" + std::to_string(++serial_counter);
  }

  // A revised turn no longer shows the question in its snapshot, so the last answer stored under
  // its id supplies it.
  std::optional<game::SocialMoment> candidate = spoken ? spoken->question : std::nullopt;
  if (!candidate) {
    for (const AnsweredQuestion& answered : answered_questions) {
      if (answered.turn_id == id) candidate = answered.moment;
    }
  }

  if (!event) {
    human_active_at = now;
    if (social) social->clear_question();
  }

  // The earlier reply and text are cancelled before the new reply opens.
  cancel_reply("superseded", now);
  cancel_text(std::nullopt, now);

  // A revised turn moves to the back, so the ids kept are the most recent ones and a turn still being
  // revised never loses its count.
  const std::uint32_t revision = ++turn_repeats[id];
  std::erase(turn_repeat_order, id);
  turn_repeat_order.push_back(id);
  while (turn_repeat_order.size() > kRepeatTurns) {
    turn_repeats.erase(turn_repeat_order.front());
    turn_repeat_order.pop_front();
  }

  std::optional<double> closed_at;
  const std::string* closed_key = given(utterance.closed_turn_id);
  // Close time is looked up by the closed id when given, else by id.
  if (const auto found = turn_closed_at.find(closed_key != nullptr ? *closed_key : id); found != turn_closed_at.end()) {
    closed_at = found->second;
  }

  Active reply;
  reply.request_id = "game:" + std::to_string(++serial_counter);
  reply.started_at = now;
  reply.awaiting_text = true;
  reply.temperature_override = utterance.temperature;
  reply.protect = utterance.protect;
  // After a betrayal every reply is quiet.
  reply.quiet = betrayed;
  reply.pointing_followup = pointing_followup;
  reply.turn = spoken;
  reply.turn_id = id;
  reply.utterance = text;
  reply.repeat_count = revision;
  reply.status_question = status_question;
  reply.source = utterance.source;
  if (utterance.turn_id) reply.given_turn_id = *utterance.turn_id;
  if (utterance.closed_turn_id) reply.closed_turn_id = *utterance.closed_turn_id;
  reply.reason = utterance.reason;
  if (is_story_moment(utterance.reason)) reply.reply_kind = utterance.reason;
  reply.turn_closed_at = closed_at;

  // Pointer diagnostics only for human lines in web turns.
  if (web_turn && !event) {
    const game::Snapshot& snapshot = *spoken->snapshot;
    const std::string* log_turn = given(utterance.closed_turn_id);
    if (log_turn == nullptr) log_turn = given(utterance.turn_id);
    nlohmann::ordered_json log = {{"type", "runtime_log"},
                                  {"component", "pointer"},
                                  {"requestId", reply.request_id},
                                  {"source", utterance.source},
                                  {"text", js_text::utf16_to_utf8(text)},
                                  {"turnId", log_turn != nullptr ? nlohmann::ordered_json(*log_turn) : nullptr},
                                  {"pointingFollowup", pointing_followup},
                                  {"snapshotSeq", snapshot.seq},
                                  {"capturedAt", snapshot.at},
                                  {"currentSeq", world.last_seq()}};
    send(with_focus(std::move(log), snapshot, world.snapshot().get()));
  }

  if (web_game && !event) reply.praise = is_good_dog_praise(text);
  if (social && !event) reply.appraisal = appraise_utterance(text, id);

  conversation().memory_store().learn_from_utterance(text, js_text::utf8_to_utf16(id),
                                                     js_text::utf8_to_utf16(utterance.source));
  if (!event && utterance.source != "sound" && visit) visit->record_line("human", js_text::utf16_to_utf8(text), id);

  nlohmann::json start = {{"type", "assistant_start"}, {"source", utterance.source}};
  if (const std::string* turn_id = given(utterance.turn_id)) start["turnId"] = *turn_id;
  if (const std::string* closed = given(utterance.closed_turn_id)) start["closedTurnId"] = *closed;
  if (closed_at) start["closedAt"] = *closed_at;
  if (utterance.reason) start["reason"] = *utterance.reason;
  // Read before the reply is moved into begin_reply.
  const bool has_appraisal = reply.appraisal.has_value();
  begin_reply(std::move(reply), std::move(start), now);

  const bool throw_words = web_game && game::rule_test(kThrowRule, text);
  // Events, status questions and preferences get no plan.
  const bool may_plan = !event && !status_question && !preference;
  nlohmann::json fast_plan = may_plan ? fast_command_steps(text, spoken) : nlohmann::json();
  nlohmann::json plan;
  std::optional<std::vector<game::Step>> steps;
  // A fast plan wins; the planner runs only without throw words and when enabled, and a plan
  // without steps falls back to parse_steps.
  if (!fast_plan.is_null()) {
    plan = fast_plan;
    steps = steps_from_plan(fast_plan);
  } else if (may_plan && !throw_words && planner_enabled) {
    plan = plan_utterance(text, spoken);
    if (plan.is_object() && plan.contains("steps")) {
      steps = steps_from_plan(plan);
    } else {
      steps = parse_steps(text, spoken);
    }
  }

  if (candidate && !event) {
    MemoryStore& memory = conversation().memory_store();
    const std::u16string key = u"game:social:" + js_text::utf8_to_utf16(candidate->id);
    // Recorded as an answer only when the line is no command, preference, status question or
    // appraisal and is classed as a reply; the entry for this id is replaced and beyond eight the
    // oldest goes.
    if (!preference && !status_question && !steps && !has_appraisal && game::classify_reply_to_question(text)) {
      memory.remember_observation(js_text::utf8_to_utf16("Pimlet asked: " + json_literal(candidate->text) +
                                                         " The human answered: " + json_literal(text)),
                                  key);
      std::erase_if(answered_questions, [&](const AnsweredQuestion& entry) { return entry.turn_id == id; });
      answered_questions.push_back({id, *candidate});
      if (answered_questions.size() > kAnsweredQuestions) answered_questions.pop_front();
    } else if (std::any_of(answered_questions.begin(), answered_questions.end(),
                           [&](const AnsweredQuestion& entry) { return entry.turn_id == id; })) {
      memory.remember_observation(
          js_text::utf8_to_utf16("The previously recorded answer to " + json_literal(candidate->text) +
                                 catalog_text(kPreviousAnswerEntry)),
          key);
    }
    conversation().save_memories();
  }

  // No route runs without an active reply.
  if (!active) return;
  if (preference) {
    speak_fast(*active, quiet_rule ? u"All right." : u"I will keep an eye out.", "chatter preference", "neutral", now);
    return;
  }

  // Without steps the brain answers freely.
  if (!steps) {
    generate_reply(*active, text, now);
    return;
  }

  // A command ends the question the companion had open.
  if (spoken->question && social) social->clear_question();
  nlohmann::json bound;
  try {
    // bind_steps may throw; the catch speaks the target-gone line with the error text as reason.
    bound = bind_steps(*steps, spoken, text);
    if (utterance.source == "sound") {
      world.note_event(utterance.reason == "whistle" ? u"Human whistled for Pimlet."
                                                     : u"Human snapped their fingers for Pimlet.");
    } else {
      world.note_event(u"Human requested: " + text);
    }
    if (bound.is_array() && !bound.empty() && active) {
      // A "continuing" command leaves the running batch alone; anything else replaces it and
      // dispatches at once.
      active->dispatch_mode = action_continuity(bound, spoken, text);
      if (active->dispatch_mode != "continuing") {
        cancel_action_batch("new action");
        ActionBatch batch;
        for (const nlohmann::json& step : bound) batch.steps.push_back(step);
        batch.action_turn_id = id;
        batch.revision_generation = revision;
        batch.turn = spoken;
        action_batch = std::move(batch);
        dispatch_actions(now);
      }
    }
  } catch (const std::exception& error) {
    if (active) speak_fast(*active, kTargetGone, error.what(), "neutral", now);
    return;
  }
  if (!active) return;

  // A note about the dispatched actions or the heard sound sends the reply through the brain; an
  // empty note falls through to the plan's own line.
  const bool dispatched = bound.is_array() && !bound.empty();
  const std::u16string context = utterance.source == "sound"
                                     ? heard_sound_context(utterance.reason.value_or(std::string()), dispatched)
                                     : command_context(bound, spoken, plan);
  if (!context.empty()) {
    active->action_turn_id = action_batch ? action_batch->action_turn_id : id;
    active->planner_note = context;
    active->planner_dispatched = true;
    generate_reply(*active, text, now);
    return;
  }
  // Missing reply or reason give empty text, and speak_fast then finishes the reply without
  // speech.
  const std::string* line = plan.is_object() && plan.contains("reply") && plan["reply"].is_string()
                                ? plan["reply"].get_ptr<const std::string*>()
                                : nullptr;
  const std::string* reason = plan.is_object() && plan.contains("reason") && plan["reason"].is_string()
                                  ? plan["reason"].get_ptr<const std::string*>()
                                  : nullptr;
  speak_fast(*active, line != nullptr ? js_text::utf8_to_utf16(*line) : std::u16string(),
             reason != nullptr ? *reason : std::string(), "neutral", now);
}

}  // namespace pimlet
