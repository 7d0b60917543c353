/*
 * Completes a streamed reply. It first decides whether the reply's plan is accepted, held back for
 * repair, or closed with an explicit empty plan. It then dispatches the bound actions, streams the
 * remaining speech, speaks the last chunks and sends assistant_done with its metrics. A failure in
 * validation or binding becomes game_action_rejected. For a direct reply in the web game, it also
 * becomes a synthetic action_failed event fed back through game_event. A plan dispatched while it
 * was still streaming can only be extended by a later plan that leaves every sent step unchanged.
 */
#include "game/host/companion_runtime.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brain/facade/brain_response.h"
#include "conversation/speech_chunks.h"
#include "game/actions/cinderlane_plan.h"
#include "game/host/runtime_support.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Any action letter, named or not, means the model tried to write a plan; only plain speech is closed.
constexpr std::string_view kActionMark = R"((?:^|\s)(?:ACT:|[A-Za-z][:=]|:))";

// Null when there is no turn or no snapshot.
const nlohmann::ordered_json* turn_world(const std::shared_ptr<GameRuntime::Turn>& turn) {
  return turn && turn->snapshot ? turn->snapshot->world.get() : nullptr;
}

}  // namespace

void CompanionRuntime::finish(Active& reply, double now) {
  // Once a reply is finished or cancelled, further calls do nothing.
  if (reply.finished || reply.cancelled) return;
  if (!reply.parser) reply.parser = make_reply();
  game::GameReply& parser = *reply.parser;

  if (reply.source == "event" || !reply.planner_note.empty() || reply.praise) {
    // An event, planner-note or praise reply that spoke but wrote no action mark gets an explicit
    // no-op plan. This clears any earlier rejection, and formatRecovered is reported in the
    // metrics.
    if (!js_text::trim_view(parser.spoken()).empty() && !game::rule_test(kActionMark, parser.text())) {
      parser.set_text(parser.text() + u"\nACT:N:-");
      reply.format_fixed = true;
      reply.plan_rejected = false;
    }
  }

  // A plan whose tail cannot be bound is held back for the repair while a good beginning of it exists.
  if (reply.plan_rejected) {
    // A rejected plan returns without marking the reply finished, so a later call can still
    // complete it; only a status question goes on.
    if (!reply.status_question) return;
  } else if (!reply.status_question && reply.planner_note.empty()) {
    try {
      // Validation runs on a copy of the text, so the reply's own parser is left untouched.
      std::unique_ptr<game::GameReply> fresh = make_reply();
      fresh->set_text(parser.text());
      const game::ReplyPlan plan = fresh->validate_plan();
      if (reply.plan_streaming && plan.steps.size() > 1) {
        try {
          bind_steps(plan.steps, reply.turn, reply.utterance);
        } catch (...) {
          const auto check = [this, &reply](const std::vector<game::Step>& steps) {
            bind_steps(steps, reply.turn, reply.utterance);
          };
          // When recover_valid_prefix returns true, the bind error is rethrown. The catch below
          // then marks the plan rejected and holds it back. Otherwise the reply finishes normally.
          if (parser.recover_valid_prefix(check)) throw;
        }
      }
    } catch (...) {
      reply.plan_rejected = true;
      return;
    }
  }

  // From here the reply counts as finished, even if the steps below throw.
  reply.finished = true;
  reply.awaiting_text = false;

  try {
    std::u16string speech;
    std::vector<game::Step> steps;
    if (reply.status_question) {
      // A status question only flushes the parser; it has no steps.
      speech = parser.feed(u"", true);
    } else {
      game::ReplyPlan plan = parser.validate_plan();
      speech = std::move(plan.speech);
      steps = std::move(plan.steps);
    }

    if (reply.planner_dispatched) {
      if (reply.dispatched_plan && reply.planner_note.empty()) {
        const nlohmann::json bound = bind_steps(steps, reply.turn, reply.utterance);
        const ActionBatch& sent_plan = *reply.dispatched_plan;
        // Only a longer plan is used; an equal or shorter one is ignored. With 2 steps sent, a
        // 3-step plan whose first two match extends the batch, while any mismatch throws into the
        // rejection path.
        if (bound.is_array() && bound.size() > sent_plan.steps.size()) {
          for (std::size_t i = 0; i < sent_plan.steps.size(); ++i) {
            if (sent_plan.steps[i] != bound[i]) {
              throw std::runtime_error("The late plan changed an already dispatched action.");
            }
          }
          std::vector<nlohmann::json> longer(bound.begin(), bound.end());
          // If the same batch revision is still running, its steps are replaced in place. If that
          // batch is gone and had sent every step, a copy that keeps next_index is dispatched, so
          // only the new tail runs.
          if (action_batch && action_batch->action_turn_id == sent_plan.action_turn_id &&
              action_batch->revision_generation == sent_plan.revision_generation) {
            action_batch->steps = std::move(longer);
          } else if (!action_batch && sent_plan.next_index == sent_plan.steps.size()) {
            ActionBatch batch = sent_plan;
            batch.steps = std::move(longer);
            action_batch = std::move(batch);
            dispatch_actions(now);
          }
        }
      }
    } else {
      if (reply.plan_streaming && reply.turn && reply.turn->snapshot) {
        // The promise reader hands back the steps to use, the reply's own when nothing was promised.
        steps = game::cinderlane::steps_from_reply_promise(steps, parser.spoken(), reply.utterance,
                                                         *reply.turn->snapshot);
      }
      nlohmann::json bound = nlohmann::json::array();
      // Event, status and praise replies dispatch an empty action list.
      if (reply.source != "event" && !reply.status_question && !reply.praise) {
        bound = bind_steps(steps, reply.turn, reply.utterance);
      }
      dispatch_bound(reply, std::move(bound), now);
      reply.planner_dispatched = true;
    }

    // The office game held its speech back until the plan was handled.
    stream_delta(reply, office_mode && !reply.speech_streamed ? std::u16string_view(parser.spoken())
                                                               : std::u16string_view(speech));
    reply.speech_streamed = true;
  } catch (const std::exception& error) {
    const std::string message = error.what();
    if (!reply.planner_dispatched) cancel_action_batch("action rejected");
    reply.speech_pending.clear();
    world.note_event(u"Action rejected: " + js_text::utf8_to_utf16(message));
    send({{"type", "game_action_rejected"}, {"requestId", reply.request_id}, {"message", message}});
    if (runtime_game_id == game::kWebGameId && !office_mode && reply.source != "event") {
      // Whether this reply is the active one is recorded before game_event runs, since that call
      // can replace the active reply.
      const bool current = active && &*active == &reply;
      const std::string request_id = reply.request_id;
      nlohmann::ordered_json event;
      event["type"] = "action_failed";
      event["text"] = "The requested action was not carried out: " + message +
                      ". Briefly correct your earlier agreement; do not claim success.";
      game_event(event, now);
      // The event may have replaced the reply this call was finishing.
      if (current && (!active || active->request_id != request_id)) return;
    }
  }

  // A status question that produced no spoken text is answered from the turn's world snapshot.
  if (reply.status_question && js_text::trim_view(parser.spoken()).empty()) {
    std::u16string line = follow_status_reply(turn_world(reply.turn));
    parser.set_spoken(line);
    stream_delta(reply, line);
  }

  // The final split flushes everything still pending into chunks that are spoken now.
  const SpeechSplit last = split_speech_chunks(reply.speech_pending, true, false, brain::Response::chunk_limits);
  std::vector<std::u16string> chunks(last.chunks.begin(), last.chunks.end());
  reply.speech_pending.clear();
  for (const std::u16string& chunk : chunks) speak_chunk(reply, chunk);

  nlohmann::json metrics = {{"queueMs", reply.queue_ms}, {"wallMs", now - reply.started_at}};
  if (reply.first_token_ms) metrics["firstTokenMs"] = *reply.first_token_ms;
  if (reply.format_fixed) metrics["formatRecovered"] = true;
  reply.final_text = js_text::utf16_to_utf8(parser.spoken());
  send({{"type", "assistant_done"},
        {"requestId", reply.request_id},
        {"text", reply.final_text},
        {"metrics", std::move(metrics)}});
}

}  // namespace pimlet
