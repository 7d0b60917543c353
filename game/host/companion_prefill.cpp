/*
 * Warms the brain while the human speaks. Speech start picks or builds a turn and prefills it.
 * Partial transcripts chain further prefills for the same turn. prefill_done reports success and
 * chains the newest pending words, schedules a retry, or drops the prefill. Only one prefill is
 * tracked at a time: a turn's prefilling flag and pending_heard hold words that arrive while a
 * prefill is in flight. prepare_context builds an idle context once the runtime is calm and the
 * context is stale.
 */
#include "game/host/companion_runtime.h"

#include <string>
#include <utility>

#include "brain/facade/brain_response.h"
#include "conversation/conversation.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// prefill_done schedules retries only while attempts is below this.
constexpr std::int32_t kPrefillAttempts = 40;
constexpr double kPrefillRetryMs = 100;
// The idle context must stay the same this long before it is worth a prefill.
constexpr double kContextSettleMs = 600;

// Trailing spaces and punctuation are stripped, so "go left." and "go left" count as the same
// partial.
bool partial_tail(char16_t unit) {
  return unit == u' ' || unit == u'.' || unit == u',' || unit == u';' || unit == u':' || unit == u'!' || unit == u'?' ||
         unit == u'\u2026' || unit == u'\n' || unit == u'\t';
}

}  // namespace

void CompanionRuntime::speech_started(const std::string& turn_id, double now, bool confirmed) {
  raise_clock(now);
  // Nothing happens when the runtime is not ready, speech is protected, or there is no snapshot.
  if (!ready() || speech_protected() || !world.snapshot()) return;
  context_until = -1;
  context_stale = false;
  observation_due_at = -1;
  observation.reset();
  last_human_speech_at = now;
  clear_reaction_json();
  // Only confirmed speech cancels the reply in progress; the pending context, reaction and
  // observation are cleared either way.
  if (confirmed) cancel_reply("human speech", now);

  const auto stored = prepared_turns.find(turn_id);
  std::shared_ptr<Turn> speaking_turn =
      stored != prepared_turns.end() ? stored->second : turn_context(turn_id, u"", now);
  turn = speaking_turn;
  if (social) social->clear_question();
  start_prefill(std::move(speaking_turn), u"", false, now);
}

void CompanionRuntime::partial_speech(const std::string& partial, const std::string& turn_id, double now) {
  raise_clock(now);
  const std::u16string wide = js_text::utf8_to_utf16(partial);
  std::u16string_view words = js_text::trim_view(wide);
  while (!words.empty() && partial_tail(words.back())) words.remove_suffix(1);
  // Partials for another turn, empty ones, and ones unchanged from the last are ignored.
  if (!turn || turn->turn_id != turn_id || words.empty() || words == turn->heard) return;

  turn->heard = std::u16string(words);
  turn->pending_heard = turn->heard;
  // While a prefill is in flight, the newest words wait in pending_heard for prefill_done to
  // chain.
  if (turn->prefilling) return;
  turn->prefilling = true;
  std::u16string pending = std::move(*turn->pending_heard);
  turn->pending_heard = std::u16string();
  start_prefill(turn, std::move(pending), false, now);
}

void CompanionRuntime::start_prefill(std::shared_ptr<Turn> for_turn, std::u16string heard, bool idle, double now) {
  if (!for_turn) return;
  // A plain restart of a turn that already has heard words is not prefilled again.
  if (!idle && heard.empty() && !for_turn->heard.empty()) return;

  Prefill made;
  made.context = for_turn->context;
  made.heard = std::move(heard);
  made.idle = idle;
  made.turn = for_turn;
  made.attempts = 1;
  made.generation = generation;
  if (!made.heard.empty()) {
    // The turn's latest heard text wins over the words passed in, and it clears whatever was
    // pending.
    if (!for_turn->heard.empty()) made.heard = for_turn->heard;
    for_turn->pending_heard = std::u16string();
  }

  send({{"type", "brain_prefill_start"},
        {"turnId", for_turn->turn_id},
        {"idle", idle},
        {"partial", !made.heard.empty()}});
  made.ticket =
      conversation().brain().typing(js_text::utf16_to_utf8(made.context + u"HUMAN\n" + made.heard), idle, std::nullopt);
  made.submitted = made.ticket != 0;
  made.retry_at = made.submitted ? -1 : now + kPrefillRetryMs;
  // A replaced prefill's turn would otherwise keep waiting for an answer that is never reported.
  if (prefill && prefill->turn && prefill->turn != for_turn) prefill->turn->prefilling = false;
  prefill = std::move(made);
}

void CompanionRuntime::prefill_done(const brain::Typing& typing, double now) {
  raise_clock(now);
  if (!prefill || prefill->ticket != typing.ticket) return;
  prefill->submitted = false;

  // Idle prefills need a calm runtime. Turn prefills need a ready runtime, the same current turn
  // and no active reply. Both need the same generation.
  const bool wanted =
      prefill->generation == generation && (prefill->idle ? is_calm() : ready() && prefill->turn == turn && !active);
  const bool failed = typing.typing.skipped || !typing.error.empty();
  if (wanted && !failed) {
    send({{"type", "brain_prefill"},
          {"turnId", prefill->turn ? prefill->turn->turn_id : std::string()},
          {"idle", prefill->idle},
          {"partial", !prefill->heard.empty()},
          {"how", typing.typing.how},
          {"tokens", typing.typing.entry_tokens},
          {"reused", typing.typing.reused_tokens},
          {"computed", typing.typing.decoded_tokens},
          {"ms", typing.elapsed_ms},
          {"prefixChars", prefill->context.size()}});
    std::shared_ptr<Turn> answered = std::move(prefill->turn);
    prefill.reset();
    if (!answered) return;
    // The next prefill is chained only if words arrived meanwhile and the turn is still current,
    // with no active reply and not stopped.
    const bool chain = answered->prefilling && answered->pending_heard && !answered->pending_heard->empty() &&
                       answered == turn && !active && !stopped;
    if (chain) {
      std::u16string pending = std::move(*answered->pending_heard);
      answered->pending_heard = std::u16string();
      start_prefill(std::move(answered), std::move(pending), false, now);
    } else {
      answered->prefilling = false;
    }
    return;
  }
  // Only wanted turn prefills are retried. Failed idle prefills, unwanted ones and ones out of
  // attempts are dropped below.
  if (wanted && !prefill->idle && prefill->attempts < kPrefillAttempts) {
    prefill->retry_at = now + kPrefillRetryMs;
    return;
  }
  if (prefill->turn) prefill->turn->prefilling = false;
  prefill.reset();
}

void CompanionRuntime::prepare_context(double now) {
  // Runs only when the context is stale, no settle time is pending and the runtime is calm.
  // Setting context_until blocks repeats until it is reset.
  if (!context_stale || context_until >= 0 || !is_calm()) return;
  prepared_context = turn_context(std::nullopt, u"", now)->context;
  context_until = now + kContextSettleMs;
}

}  // namespace pimlet
