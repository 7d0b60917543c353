/*
 * Builds and submits the model request for one companion reply. generate_reply assembles a prompt
 * suffix from optional sections in a fixed order: visit arrival, backstory, referent, world
 * update, emotional moment, story line, status and office text. It then chooses the token limit
 * and temperature and submits the request. The callback collects streamed text pieces and a
 * finished flag in a shared mailbox that the result handling reads later. When the brain hands
 * back ticket 0, the retry fields are set so a later tick asks again.
 */
#include "game/host/companion_runtime.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "conversation/conversation.h"
#include "game/host/runtime_support.h"
#include "game/scenes/reactions/emotion_prompt.h"
#include "game/scenes/visits/game_visit.h"
#include "game/scenes/world/pointing_prompt.h"
#include "life/emotion_words.h"
#include "memory/cached_memory_store.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// Catalogue entries of the game prompt.
constexpr std::size_t kPleaEntry = 26;
constexpr std::size_t kStatusEntry = 50;
constexpr std::size_t kOfficeEntry = 131;

// A struck companion repeats short words back in its plea; long ones would swamp the prompt.
constexpr std::size_t kPleaWordsUnits = 100;
constexpr double kCloseBond = 0.55;

// The companion's state as the model is told it for a status question. The object is key-sorted, so
// the model always sees the members in one order whatever order the page wrote them in.
std::string status_object(const game::Json* world) {
  const game::Json* companion = js_text::member(world, "companion");
  // A missing member becomes JSON null rather than being left out, so the status object always
  // carries all six keys.
  const auto copy = [](const game::Json* value) {
    return value != nullptr ? nlohmann::json(*value) : nlohmann::json();
  };
  nlohmann::json status = nlohmann::json::object();
  status["action"] = copy(js_text::member(companion, "currentAction"));
  status["combat"] = copy(js_text::member(companion, "isInCombat"));
  status["downed"] = copy(js_text::member(companion, "isDowned"));
  status["following"] = copy(js_text::member(companion, "isFollowing"));
  status["mode"] = copy(js_text::member(companion, "bodyMode"));
  // Puzzles come from the world itself, not from the companion object.
  status["puzzles"] = copy(js_text::member(world, "puzzles"));
  return status.dump();
}

// A missing name yields NaN, and any comparison with NaN is false, so an unknown trust or
// affection level never counts as a close bond.
double level_of(const NamedLevels& levels, std::u16string_view name) {
  const std::optional<double> value = find_named_value(levels, name);
  return value ? *value : std::nan("");
}

// Keeps the order of the levels while converting them into the named-value JSON that
// emotion_prompt takes.
game::Json emotions_object(const NamedLevels& levels) {
  std::vector<game::NamedValue> values;
  values.reserve(levels.size());
  for (const NamedLevel& level : levels) values.push_back({level.name, level.level});
  return game::named_values_json(values);
}

}  // namespace

brain::ChatRequest make_chat_request() { return brain::ChatRequest{}; }

std::uint64_t CompanionRuntime::submit_chat(brain::ChatRequest request, brain::ChatCallback callback) {
  return conversation().brain().game_chat(std::move(request), std::move(callback));
}

void CompanionRuntime::generate_reply(Active& reply, std::u16string_view utterance, double now) {
  raise_clock(now);
  const bool web = runtime_game_id == game::kWebGameId;
  const bool event_source = reply.source == "event";

  reply.parser = make_reply();
  // Plan streaming is reserved for the web game's ordinary human turns: no office mode, event,
  // status question, planner note or praise.
  reply.plan_streaming =
      web && !office_mode && !event_source && !reply.status_question && reply.planner_note.empty() && !reply.praise;

  // The slot is filled even when no record matches, so the lookup runs once per reply. Memories
  // are saved only after a record was actually recalled.
  if (!reply.backstory) {
    reply.backstory.emplace();
    CachedMemoryStore& memory = conversation().memory_store();
    if (MemoryRecord* record = memory.find_backstory(utterance)) {
      *reply.backstory = memory.recall_backstory(*record);
      conversation().save_memories();
    }
  }
  const std::u16string& backstory = *reply.backstory;

  // With no turn or no snapshot the world is null, and the status and emotion sections are built
  // without it.
  const game::Json* world = reply.turn && reply.turn->snapshot ? reply.turn->snapshot->world.get() : nullptr;

  std::u16string status;
  if (reply.status_question) {
    status = std::u16string(catalog_wtext(kStatusEntry)) + js_text::utf8_to_utf16(status_object(world)) + u"\n";
  }
  std::u16string office;
  if (office_mode && reply.planner_note.empty() && !event_source) office = catalog_wtext(kOfficeEntry);

  const bool pointing =
      web && (reply.status_question || game::asks_about_pointed(utterance) || reply.pointing_followup);

  std::u16string moment;
  // Each reply gets exactly one moment section. A social, unbetrayed companion gets emotions. A
  // betrayed one gets a plea. Anything else, including events and planner turns, gets praise or
  // scold text, which is empty-kind when there is no appraisal.
  if (social && !betrayed && !event_source && reply.planner_note.empty()) {
    if (pointing) {
      // For example, trust 0.6 with affection missing gives a close bond, while trust 0.5 with
      // affection 0.54 gives a guarded one.
      const bool close = level_of(emotions, u"trust") >= kCloseBond || level_of(emotions, u"affection") >= kCloseBond;
      moment = u"\nCURRENT EMOTIONS\n" + js_text::utf8_to_utf16(emotions_text()) + u". " +
               (close ? u"Close bond." : u"Guarded bond.") + u"\n";
    } else {
      const game::Json levels = emotions_object(emotions);
      std::optional<std::string> kind;
      if (reply.appraisal) kind = js_text::utf16_to_utf8(reply.appraisal->kind);
      moment = game::emotion_prompt(utterance, world, &levels, kind);
    }
  } else if (betrayed && !event_source) {
    moment = std::u16string(catalog_wtext(kPleaEntry)) +
             (pleading ? u"Beg them to stop." : u"Ask them to stop hurting you.") + u"\n";
    // Length is counted in UTF-16 code units, so a 100-unit utterance is echoed and a 101-unit one
    // is not.
    if (utterance.size() <= kPleaWordsUnits) moment += u"HUMAN\n" + std::u16string(utterance) + u"\n";
  } else {
    moment = praise_scold_text(reply.appraisal ? std::u16string_view(reply.appraisal->kind) : std::u16string_view());
  }

  // Marks the request as event-driven for the web game whenever the turn is not a plain human
  // question.
  const bool event_flag = web && (event_source || !reply.planner_note.empty() || reply.status_question || reply.praise);
  const std::u16string& context = reply.turn ? reply.turn->context : std::u16string();

  std::u16string story;
  if (is_story_moment(reply.reply_kind)) {
    story = u"\nCURRENT EMOTIONS\n" + js_text::utf8_to_utf16(emotions_text()) +
            u". Express these feelings naturally in your own words.\n";
  }
  const std::u16string update = world_update_text(reply.turn);
  const std::u16string referent = referent_context(reply.turn, std::u16string(utterance), reply.pointing_followup);
  // A passage the turn's context already carries is not said twice.
  const std::u16string kept_backstory =
      !backstory.empty() && context.find(backstory) == std::u16string::npos ? backstory : std::u16string();
  const std::u16string visit_section = visit ? js_text::utf8_to_utf16(visit->arrival_section()) : std::u16string();

  // Sections that do not apply are empty strings and add nothing. The planner note always comes
  // last.
  reply.prompt_text =
      visit_section + kept_backstory + referent + update + moment + story + status + office + reply.planner_note;

  brain::ChatRequest request = make_chat_request();
  request.line = js_text::utf16_to_utf8(context) + "HUMAN\n" + js_text::utf16_to_utf8(utterance);
  request.suffix = js_text::utf16_to_utf8(reply.prompt_text);
  request.human = js_text::utf16_to_utf8(backstory);
  request.keep = true;
  request.no_live = office_mode;
  request.action = event_flag;
  request.require_action = true;
  // Status answers, story moments and web planner turns get a short 96-token budget; everything
  // else gets 240.
  request.max_tokens = reply.status_question || !story.empty() || (!reply.planner_note.empty() && web) ? 96 : 240;
  // Planner turns and a betrayed companion get 0.5, others 0.2. A per-reply override replaces
  // either value.
  request.temperature = !reply.planner_note.empty() || betrayed ? 0.5 : 0.2;
  if (reply.temperature_override) request.temperature = *reply.temperature_override;

  // Each request gets a fresh mailbox. An earlier request's callback keeps its own box alive
  // through its captured copy, so stale pieces never land in this one.
  mailbox = std::make_shared<Mailbox>();
  brain::ChatCallback callback = [box = mailbox](std::uint64_t, brain::Event event, std::string_view piece,
                                                 const brain::ReplyView&) {
    if (event == brain::Event::text) {
      std::lock_guard lock(box->lock);
      box->pieces.emplace_back(piece);
    } else if (event == brain::Event::done) {
      std::lock_guard lock(box->lock);
      box->finished = true;
    }
    return true;
  };
  reply.ticket = submit_chat(std::move(request), std::move(callback));
  if (reply.ticket == 0) {
    // The brain is busy with the jar's own reply; the tick asks again once it is free.
    reply.awaiting_text = true;
    reply.fast_route = false;
    reply.mute_stream = false;
    retry_request_id = reply.request_id;
    retry_utterance = std::u16string(utterance);
    retry_delay_ms = kChatRetryFirstMs;
    // The first retry waits kChatRetryFirstMs after now.
    retry_at = now + retry_delay_ms;
  }
}

}  // namespace pimlet
