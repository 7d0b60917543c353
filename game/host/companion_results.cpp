#include "game/host/companion_runtime.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "brain/facade/brain_response.h"
#include "text/code_units.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// Catalogue entries of the repair: the world line after a cut plan, the rest of the instruction after
// its reason, and the instruction of the office and of the web game.
constexpr std::size_t kPrefixEventEntry = 27;
constexpr std::size_t kRepairReasonEntry = 28;
constexpr std::size_t kOfficeRepairEntry = 29;
constexpr std::size_t kWebRepairEntry = 30;

// The relay writes every message as strict UTF-8, so a log excerpt never ends inside a character.
constexpr std::size_t kRawReplyLimit = 600;

bool blank(const std::unique_ptr<game::GameReply>& parser) {
  return !parser || js_text::trim_view(parser->spoken()).empty();
}

// The plan part of a repaired reply: from the first line that starts like an action line to the end.
std::u16string plan_tail(std::u16string_view canonical) {
  std::size_t start = 0;
  while (start <= canonical.size()) {
    const std::size_t end = std::min(canonical.find(u'\n', start), canonical.size());
    const std::u16string_view line = js_text::trim_view(canonical.substr(start, end - start));
    if (line.starts_with(u"ACT:") || line.starts_with(u"N:")) return std::u16string(canonical.substr(start));
    start = end + 1;
  }
  return {};
}

}  // namespace

void CompanionRuntime::fail_reply(const std::string& request_id, const std::string& message) {
  active.reset();
  send({{"type", "assistant_speaking"}, {"active", playing}});
  send({{"type", "assistant_error"}, {"requestId", request_id}, {"message", message}});
}

void CompanionRuntime::chat_result(const brain::Result& result, double now) {
  raise_clock(now);
  if (arrival && arrival->ticket != 0 && result.ticket == arrival->ticket) {
    arrival_result(result, now);
    return;
  }
  if (!active || active->ticket == 0 || result.ticket != active->ticket) return;
  Active& reply = *active;
  reply.ticket = 0;
  const std::string request_id = reply.request_id;

  const auto status_fallback = [&](const std::string& error) {
    send({{"type", "runtime_log"},
          {"component", "game-reply"},
          {"message", "Status speech fallback: " + error},
          {"requestId", request_id}});
    const nlohmann::ordered_json* world_json =
        reply.turn && reply.turn->snapshot ? reply.turn->snapshot->world.get() : nullptr;
    speak_fast(reply, follow_status_reply(world_json), "status fallback", "neutral", now);
  };
  const auto validates = [this](const std::u16string& text) {
    try {
      std::unique_ptr<game::GameReply> check = make_reply();
      check->set_text(text);
      check->validate_plan();
      return true;
    } catch (...) {
      return false;
    }
  };
  const auto repair_failed = [&] {
    send({{"type", "runtime_log"},
          {"component", "game-reply"},
          {"message", "Reply repair failed"},
          {"requestId", request_id},
          {"rawReply", std::string(utf8_head(result.reply.text, kRawReplyLimit))}});
  };

  if (reply.cancelled) return;
  if (result.outcome == brain::Result::cancelled) {
    // A cancel the runtime asked for has already dropped the reply; any other must still end it, or its
    // start stays open and everything that waits for quiet waits for the next human turn.
    fail_reply(request_id, result.error.empty() ? "brain cancelled" : result.error);
    return;
  }
  if (result.outcome == brain::Result::failed) {
    if (reply.status_question && blank(reply.parser)) {
      status_fallback(result.error);
    } else {
      fail_reply(request_id, result.error.empty() ? "brain error" : result.error);
    }
    return;
  }

  if (mailbox) {
    std::lock_guard lock(mailbox->lock);
    for (const std::string& piece : mailbox->pieces) {
      if (!reply.first_token_ms) reply.first_token_ms = now - reply.started_at;
      if (!reply.parser) reply.parser = make_reply();
      const std::u16string fresh = reply.parser->feed(js_text::utf8_to_utf16(piece), false);
      if (office_mode && !reply.early_plan_done && reply.parser->has_say()) reply.early_plan_done = true;
      if (!fresh.empty() && (!office_mode || reply.early_plan_done)) {
        stream_delta(reply, fresh);
        reply.speech_streamed = true;
      }
    }
    mailbox->pieces.clear();
  }
  if (!reply.parser) reply.parser = make_reply();

  if (reply.mute_stream) {
    // The repair's answer: used once, never repaired again.
    reply.mute_stream = false;
    std::unique_ptr<game::GameReply> repaired = make_reply();
    if (!office_mode && !reply.spoken_before_repair.empty()) {
      std::unique_ptr<game::GameReply> raw = make_reply();
      raw->set_text(js_text::utf8_to_utf16(result.reply.text));
      std::u16string head = reply.spoken_before_repair;
      while (!head.empty() && (head.back() == u' ' || head.back() == u'\n' || head.back() == u'\t')) head.pop_back();
      const std::u16string tail = js_text::trim(plan_tail(raw->cached_text()));
      repaired->set_text(head + u"\n" + tail);
      // The parser reads no speech ahead of the action lines; then the repaired plan's lines come first
      // and what was already said is its speech, so nothing is said twice.
      if (!validates(repaired->text())) {
        const std::u16string plan_lines = tail.substr(0, tail.find(u"\nSAY:"));
        if (validates(plan_lines + u"\nSAY: " + head)) repaired->set_text(plan_lines + u"\nSAY: " + head);
      }
      // What was already said is not said twice.
      repaired->set_spoken(reply.spoken_before_repair);
      repaired->preset_voice(reply.voice_before_repair);
    } else {
      repaired->set_text(js_text::utf8_to_utf16(result.reply.text));
    }
    if (validates(repaired->text())) {
      if (office_mode) repaired->feed(u"", false);
      reply.parser = std::move(repaired);
      finish(reply, now);
      complete_reply(now);
      return;
    }
    if (!reply.status_question) repair_failed();
    if (reply.status_question && blank(reply.parser)) {
      status_fallback(result.error);
    } else {
      fail_reply(request_id, "The brain returned an unusable reply.");
    }
    return;
  }

  // The brain withholds a game reply the game's rules reject or that is unusable.
  bool repair = result.reply.withheld && !reply.format_fixed;
  bool keep_streamed = false;
  if (repair) {
    try {
      std::unique_ptr<game::GameReply> fresh = make_reply();
      fresh->set_text(reply.parser->text());
      const game::ReplyPlan plan = fresh->validate_plan();
      if (reply.plan_streaming) bind_steps(plan.steps, reply.turn, reply.utterance);
      repair = false;
    } catch (...) {
    }
  }
  if (repair && reply.plan_streaming && !reply.planner_dispatched) {
    const auto check = [this, &reply](const std::vector<game::Step>& steps) {
      bind_steps(steps, reply.turn, reply.utterance);
    };
    if (const std::optional<std::u16string> prefix = reply.parser->recover_valid_prefix(check)) {
      send({{"type", "runtime_log"},
            {"component", "game-reply"},
            {"message", "Recovered validated action prefix"},
            {"requestId", request_id},
            {"rawReply", js_text::utf16_to_utf8(utf16_head(reply.parser->text(), kRawReplyLimit))},
            {"recoveredReply", js_text::utf16_to_utf8(*prefix)}});
      reply.parser->set_text(*prefix);
      world.note_event(catalog_wtext(kPrefixEventEntry));
      repair = false;
    }
  }
  // The office game has already said its piece; asking again would say it twice.
  if (repair && office_mode && reply.speech_streamed && !blank(reply.parser)) keep_streamed = true;

  if (repair && !reply.status_question && !keep_streamed) {
    send({{"type", "runtime_log"},
          {"component", "game-reply"},
          {"message", "Repairing an unusable model reply"},
          {"requestId", request_id},
          {"rawReply", std::string(utf8_head(result.reply.text, kRawReplyLimit))}});
    reply.spoken_before_repair = reply.parser->spoken();
    reply.voice_before_repair = reply.parser->voice();
    reply.mute_stream = true;
    const bool web = runtime_game_id == game::kWebGameId;
    const std::string note =
        std::string("\nREPAIR THE PREVIOUS MALFORMED REPLY (") +
        (reply.planner_dispatched ? "the current plan was already dispatched; do not repeat it"
                                  : "no action was dispatched") +
        catalog_text(kRepairReasonEntry);
    brain::ChatRequest request = make_chat_request();
    request.line = js_text::utf16_to_utf8(reply.turn ? reply.turn->context : std::u16string()) + "HUMAN\n" +
                   js_text::utf16_to_utf8(reply.utterance);
    request.suffix = js_text::utf16_to_utf8(reply.prompt_text) + note +
                     catalog_text(office_mode ? kOfficeRepairEntry : kWebRepairEntry);
    request.temperature = 0;
    request.top_p = 0.95;
    request.keep = true;
    request.no_live = office_mode;
    request.action =
        web && (reply.source == "event" || !reply.planner_note.empty() || reply.status_question || reply.praise);
    request.require_action = true;
    request.max_tokens =
        reply.status_question || is_story_moment(reply.reply_kind) || (!reply.planner_note.empty() && web) ? 96 : 240;
    // A repair is not streamed: its whole text comes with its result.
    mailbox = std::make_shared<Mailbox>();
    reply.ticket = submit_chat(std::move(request), [](std::uint64_t, brain::Event, std::string_view,
                                                      const brain::ReplyView&) { return true; });
    if (reply.ticket != 0) return;
    reply.mute_stream = false;
  }

  if (repair && !reply.status_question) {
    repair_failed();
    fail_reply(request_id, "The brain returned an unusable reply.");
    return;
  }
  finish(reply, now);
  // Finishing may hand the runtime an event that replaces the reply.
  if (!active || active->request_id != request_id) return;
  if (active->plan_rejected && !active->finished) {
    fail_reply(request_id, "The brain returned an unusable reply.");
  } else {
    complete_reply(now);
  }
}

}  // namespace pimlet
