/*
 * Drives the runtime on a clock. Each tick, in a fixed order, announces the arrival line, feeds
 * text pieces left in the mailbox into the active reply, retries a refused chat request with a
 * doubling delay, submits or abandons the prefill, refreshes stale context when calm, fires due
 * reactions, observations and strike events, times out an action batch and finally tries
 * complete_reply. Timers hold -1 while idle and fire once their time has passed. stop tears all of
 * this down and saves memories; visit_summary closes the visit.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "conversation/conversation.h"
#include "game/scenes/visits/game_visit.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

constexpr std::size_t kObservationEntry = 34;
constexpr std::size_t kStrikeAnswerEntry = 37;
constexpr std::size_t kBetrayalEntry = 43;
constexpr std::size_t kPleadingEntry = 44;

// With 100 ms between tries, a prefill is given up after about 4 seconds of refusals.
constexpr std::int32_t kPrefillAttempts = 40;
constexpr double kPrefillRetryMs = 100;
// An observation older than this is dropped; a busy companion retries it every 500 ms until then.
constexpr double kObservationLifeMs = 20000;
constexpr double kObservationRetryMs = 500;
// Non-urgent reactions are kept at least 20 s apart.
constexpr double kReactionSpacingMs = 20000;

// A negative timer is idle; e.g. a timer of 1200 fires at now 1200 or later.
bool due(double timer, double now) { return timer >= 0 && timer <= now; }

}  // namespace

void CompanionRuntime::tick(double now) {
  raise_clock(now);
  if (stopped) return;

  // The prepared arrival line is announced once, and only while the game page still waits for it.
  if (arrival && !arrival->pending && !arrival->ready && !world_loaded) {
    // Announced once buffered speech is either ready or failed, whichever comes first.
    const bool speech_ready = buffered_speech_ready();
    const bool failed = buffered_speech_failed();
    if (speech_ready || failed) {
      arrival->ready = true;
      send({{"type", "arrival_ready"}, {"ready", speech_ready}, {"failed", failed}});
    }
  }

  // Only a reply with a nonzero ticket drains the mailbox.
  if (active && active->ticket != 0 && mailbox) {
    std::deque<std::string> pieces;
    {
      // Pieces are swapped out under the lock and worked on outside it, so the lock is held only
      // for the swap.
      std::lock_guard lock(mailbox->lock);
      pieces.swap(mailbox->pieces);
    }
    for (const std::string& piece : pieces) {
      // Each piece's work may end the reply (a dispatch cancels, a stream completes).
      if (!active || active->mute_stream) continue;
      Active& reply = *active;
      // First-token time is measured once per reply.
      if (!reply.first_token_ms) reply.first_token_ms = now - reply.started_at;
      if (!reply.parser) reply.parser = make_reply();
      // feed returns only spoken text that is new with this piece.
      const std::u16string fresh = reply.parser->feed(js_text::utf8_to_utf16(piece), false);
      // In office mode the head plan is read once per reply, as soon as the parser has seen a say
      // field.
      if (office_mode && !reply.early_plan_done && reply.parser->has_say()) {
        try {
          const std::optional<std::vector<game::Step>> head = reply.parser->head_plan();
          // Events, status questions and praise never dispatch a head plan; planner_dispatched
          // still marks that one was parsed.
          if (head && !head->empty() && reply.source != "event" && !reply.status_question && !reply.praise) {
            dispatch_bound(reply, bind_steps(*head, reply.turn, reply.utterance), now);
          }
          if (head) reply.planner_dispatched = true;
        } catch (const std::exception& error) {
          // A rejected plan still sets early_plan_done below, so speech is not held back for good.
          reply.plan_rejected = true;
          send({{"type", "game_action_rejected"}, {"requestId", reply.request_id}, {"message", error.what()}});
        }
        reply.early_plan_done = true;
      }
      // In the office game no speech leaves before the actions are out.
      if (!fresh.empty() && (!office_mode || reply.early_plan_done)) {
        stream_delta(reply, fresh);
        reply.speech_streamed = true;
      }
    }
  }

  if (!retry_request_id.empty()) {
    // The retry is dropped once the reply changed, got a ticket or has no turn.
    if (!active || active->request_id != retry_request_id || active->ticket != 0 || !active->turn) {
      retry_request_id.clear();
    } else if (!brain_busy() && now >= retry_at) {
      // A brain that refuses while no jar reply holds it is asked again ever more slowly, not on every tick.
      const double delay = retry_delay_ms;
      // Cleared first because generate_reply sets it again when refused, and only then is the
      // delay doubled, e.g. 1000 becomes 2000, up to kChatRetryLongestMs.
      retry_request_id.clear();
      generate_reply(*active, std::u16string(retry_utterance), now);
      if (!retry_request_id.empty()) {
        retry_delay_ms = std::min(delay * 2, kChatRetryLongestMs);
        retry_at = now + retry_delay_ms;
      }
    }
  }

  if (prefill && !prefill->submitted && due(prefill->retry_at, now)) {
    prefill->retry_at = -1;
    // A prefill that ran out of attempts, belongs to an older generation or turn, or meets an
    // active reply is dropped and its turn released.
    if (prefill->attempts >= kPrefillAttempts || prefill->generation != generation || !ready() ||
        prefill->turn != turn || active) {
      if (prefill->turn) prefill->turn->prefilling = false;
      prefill.reset();
    } else {
      // Newer heard text from the turn replaces the prefill's own, but only when the prefill
      // already had some.
      if (!prefill->heard.empty() && prefill->turn && !prefill->turn->heard.empty()) {
        prefill->heard = prefill->turn->heard;
      }
      prefill->ticket = conversation().brain().typing(
          js_text::utf16_to_utf8(prefill->context + u"HUMAN\n" + prefill->heard), false, std::nullopt);
      if (prefill->ticket != 0) {
        prefill->submitted = true;
      } else {
        // A refused submit (ticket 0) is tried again after kPrefillRetryMs.
        prefill->retry_at = now + kPrefillRetryMs;
      }
      ++prefill->attempts;
    }
  }

  if (due(context_until, now)) {
    context_until = -1;
    if (context_stale && is_calm()) {
      std::shared_ptr<Turn> fresh = turn_context(std::nullopt, u"", now);
      // Prefill starts only when the fresh context matches prepared_context; otherwise
      // context_stale stays set.
      if (prepared_context && *prepared_context == fresh->context) {
        context_stale = false;
        start_prefill(std::move(fresh), u"", true, now);
      }
    }
  }

  if (due(reaction_due_at, now)) run_due_reaction(now);

  if (due(observation_due_at, now)) {
    observation_due_at = -1;
    if (observation) {
      const Observation seen = *observation;
      // Dropped when a turn is open, it is too old or from another generation; kept and retried
      // while the companion is busy.
      if (stopped || turn || now - seen.at > kObservationLifeMs || seen.generation != generation) {
        observation.reset();
      } else if (active || playing || action_batch) {
        observation_due_at = now + kObservationRetryMs;
      } else {
        observation.reset();
        // An urgent observation skips the spacing.
        if (seen.urgent || now - last_reaction_at >= kReactionSpacingMs) {
          // Without a line of its own the observation goes to the brain as an event utterance;
          // with one it is spoken directly.
          if (seen.speech.empty()) {
            last_reaction_at = now;
            Utterance event;
            event.source = "event";
            human_utterance(catalog_text(kObservationEntry) + js_text::utf16_to_utf8(seen.text), event, now);
          } else if (!carried_flag() && visible && app_audio && !companion_dead && ready()) {
            // speak_fast drops its line while the world is not ready; the reply opened for it would
            // then never end, so none is opened.
            Active reply;
            reply.request_id = "game:" + std::to_string(++serial_counter);
            reply.started_at = now;
            reply.source = "reaction";
            reply.reason = "sniff_report";
            begin_reply(std::move(reply),
                        {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "sniff_report"}}, now);
            last_reaction_at = now;
            speak_fast(*active, seen.speech, "sniff_report", "quiet", now);
          }
        }
      }
    }
  }

  if (due(strike_event_due_at, now)) {
    strike_event_due_at = -1;
    // A strike event that finds the companion busy is dropped; its timer is already cleared.
    if (ready() && !turn && !active && !carried_flag() && visible && app_audio) {
      Utterance event;
      event.source = "event";
      event.protect = true;
      human_utterance("WORLD EVENT (not a human command). Blow " + std::to_string(strike_count) + " of 4. " +
                          catalog_text(kBetrayalEntry) + " " + catalog_text(kPleadingEntry) +
                          catalog_text(kStrikeAnswerEntry),
                      event, now);
    }
  }

  if (action_batch && action_batch->deadline > 0 && action_batch->deadline <= now) {
    // The id of the step still waited on, or empty when every step was dispatched.
    const std::string id = action_batch->next_index < action_batch->steps.size()
                               ? action_batch->steps[action_batch->next_index].value("id", std::string())
                               : std::string();
    world.note_event(js_text::utf8_to_utf16(id + " failed: no completion receipt"));
    // deadline above zero means one is set; passing it notes the failure in the world and cancels
    // the batch.
    cancel_action_batch("action timeout");
  }

  // Tried every tick, so a reply whose last segment ended between events still closes.
  complete_reply(now);
}

void CompanionRuntime::stop(double now) {
  raise_clock(now);
  // Set first, so later ticks and calls return early.
  stopped = true;
  context_until = -1;
  reaction_due_at = -1;
  clear_reaction_json();
  observation_due_at = -1;
  observation.reset();
  cancel_action_batch("game disconnected");
  cancel_reply("game disconnected", now);
  turn.reset();
  prepared_turns.clear();
  prepared_turn_order.clear();
  if (prefill) {
    if (prefill->turn) prefill->turn->prefilling = false;
    prefill.reset();
  }
  // Memories are saved after all pending work is cancelled.
  conversation().save_memories();
}

nlohmann::json CompanionRuntime::visit_summary(bool carried, double now) {
  raise_clock(now);
  if (!visit) return nullptr;
  // Memories are saved even when finish gives no summary.
  std::optional<nlohmann::ordered_json> summary = visit->finish(carried);
  conversation().save_memories();
  if (!summary) return nullptr;
  return nlohmann::json(*summary);
}

}  // namespace pimlet
