/*
 * Turns a reply into voiced speech. stream_delta collects streamed text, cuts it into speakable
 * chunks and hands each one to speak_chunk, which picks a voice style and queues the chunk as a
 * numbered speech segment. speak_fast skips streaming and voices one whole line, marking the reply
 * finished at once. complete_reply closes the active reply only when it is finished, not
 * cancelled, and chunks_done has caught up with chunks_spoken, so speech callbacks such as
 * reply_failed and the tick all call it and whichever comes last ends the reply. turn_timing
 * records the first audio of the reply whose speech_serial matches.
 */
#include "game/host/companion_runtime.h"

#include <string>
#include <utility>

#include "brain/facade/brain_response.h"
#include "conversation/conversation.h"
#include "conversation/speech_chunks.h"
#include "game/host/runtime_support.h"
#include "life/emotion_words.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Converts the UTF-16 style into the UTF-8 options for the speech segment; emotion is only written
// when the style carries one, so an absent emotion leaves that option untouched.
pocket::Policy::Options options_of(const SpeechStyle& voice) {
  pocket::Policy::Options options;
  options.mood = js_text::utf16_to_utf8(voice.style);
  if (voice.emotion) options.emotion = js_text::utf16_to_utf8(*voice.emotion);
  options.intensity = voice.intensity;
  return options;
}

// Only the 52 ASCII letters count, so a chunk of digits, marks or letters outside that range
// returns false and stream_delta drops it.
bool has_ascii_letter(std::u16string_view text) {
  for (const char16_t unit : text) {
    if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z')) return true;
  }
  return false;
}

// Positional aggregate initialisation, so SpeechStyle's first three members must stay in the order
// style, emotion, intensity.
SpeechStyle style_of(const game::ReplyVoice& voice) { return {voice.style, voice.emotion, voice.intensity}; }

}  // namespace

// Everything still pending is split again on each delta, so one chunk can be built from several
// deltas; whatever the splitter cannot close yet comes back in split.rest and waits for the next
// delta. chunks_spoken == 0 tells the splitter that nothing of this reply has been voiced yet.
void CompanionRuntime::stream_delta(Active& reply, std::u16string_view delta) {
  // An empty delta changes no pending text and sends no assistant_delta message.
  if (delta.empty()) return;
  reply.speech_pending += delta;
  const SpeechSplit split =
      split_speech_chunks(reply.speech_pending, false, reply.chunks_spoken == 0, brain::Response::chunk_limits);
  // The shared splitter keeps chunks of digits for the jar; a game line of only numbers and marks is
  // noise from the reply format, never speech.
  std::vector<std::u16string> chunks;
  // i counts the splitter's chunks, not the kept ones, so when the first split chunk is dropped as
  // noise the comma is not moved onto the next chunk.
  for (std::size_t i = 0; i < split.chunks.size(); ++i) {
    if (!has_ascii_letter(split.chunks[i])) continue;
    chunks.emplace_back(split.chunks[i]);
    // A first chunk cut off mid-sentence gets a comma, so the voice does not close it like a sentence.
    if (i == 0 && split.early) chunks.back() += u",";
  }
  // Chunks dropped as noise leave the buffer as well; only the unsplit remainder is kept.
  reply.speech_pending = std::u16string(split.rest);
  // Chunks are voiced in order, each taking the next segment index inside speak_chunk.
  for (const std::u16string& chunk : chunks) speak_chunk(reply, chunk);
  // The client gets the raw delta together with the parser's whole spoken text so far, or an empty
  // string while no parser exists.
  send({{"type", "assistant_delta"},
        {"requestId", reply.request_id},
        {"delta", js_text::utf16_to_utf8(delta)},
        {"text", reply.parser ? js_text::utf16_to_utf8(reply.parser->spoken()) : std::string()}});
}

void CompanionRuntime::speak_chunk(Active& reply, std::u16string_view chunk) {
  // The index is claimed first, so segments are numbered 0, 1, 2 in speaking order, and
  // complete_reply can weigh chunks_done against chunks_spoken.
  const std::uint64_t index = reply.chunks_spoken++;
  const std::optional<game::ReplyVoice>* parsed = reply.parser ? &reply.parser->voice() : nullptr;
  const bool has_voice = parsed != nullptr && parsed->has_value();
  // The guessed mood starts from the parsed style or "neutral"; the parsed voice then overrides
  // style and any emotion or intensity it gives, so guessed values survive only where the parser
  // gave none.
  SpeechStyle voice =
      mood_for_reply_text(has_voice ? std::u16string_view((*parsed)->style) : u"neutral", chunk, reply.utterance);
  if (has_voice) {
    voice.style = (*parsed)->style;
    if ((*parsed)->emotion) voice.emotion = (*parsed)->emotion;
    if ((*parsed)->intensity) voice.intensity = (*parsed)->intensity;
  }
  // A quiet reply discards both the guess and the parsed voice.
  if (reply.quiet) voice = style_of(game::quiet_voice());
  conversation().game_speech_segment(index, chunk, options_of(voice));
  send({{"type", "assistant_speaking"}, {"active", true}});
}

void CompanionRuntime::speak_fast(Active& reply, std::u16string_view line, const std::string& reason,
                                  const std::string& mood, double now) {
  raise_clock(now);
  // A fall reaction may speak even while the runtime is not ready; a stop, a dead companion or a
  // cancelled reply always drops the line.
  if (!(ready() || reply.fall_reaction) || stopped || companion_dead || reply.cancelled) {
    // The line is dropped; the reply opened for it must not stay open and hold back every later line.
    if (!stopped && !reply.cancelled && active && &*active == &reply) {
      fail_reply(reply.request_id, "The companion cannot speak now.");
    }
    return;
  }
  reply.awaiting_text = false;
  reply.fast_route = true;
  reply.reason = reason;
  // finished lets the complete_reply call at the end close the reply once its one segment reports
  // done, or straight away when the line is empty, because then no segment is queued.
  reply.finished = true;
  send({{"type", "assistant_done"},
        {"requestId", reply.request_id},
        {"text", js_text::utf16_to_utf8(line)},
        {"metrics", {{"route", "fast"}, {"reason", reason}, {"wallMs", now - reply.started_at}}}});
  if (!line.empty()) {
    // Social moments, fall reactions and sniff reports stay out of the world's event log; other
    // fast lines are logged with the speaker prefix.
    if (!reply.social_moment && !reply.fall_reaction && reason != "sniff_report") {
      world.note_event(u"Pimlet: " + std::u16string(line));
    }
    // Mood comes from the caller's mood word with no utterance; a preset reply voice then replaces
    // emotion and intensity but keeps the guessed style.
    SpeechStyle voice = mood_for_reply_text(js_text::utf8_to_utf16(mood), line, u"");
    if (reply.voice) {
      voice.emotion = reply.voice->emotion;
      voice.intensity = reply.voice->intensity;
    }
    if (reply.quiet) voice = style_of(game::quiet_voice());
    const std::uint64_t index = reply.chunks_spoken++;
    conversation().game_speech_segment(index, line, options_of(voice));
    send({{"type", "assistant_speaking"}, {"active", true}});
  }
  reply.final_text = js_text::utf16_to_utf8(line);
  complete_reply(now);
}

void CompanionRuntime::complete_reply(double now) {
  // Any reply still waiting on a segment, unfinished or cancelled, stays open; e.g. with two
  // chunks spoken and one done this returns.
  if (!active || !active->finished || active->cancelled || active->chunks_done < active->chunks_spoken) return;
  // The reply is moved out and active reset before any message is sent, so prepare_context and
  // later handlers see no active reply.
  Active reply = std::move(*active);
  active.reset();
  // A reply that already reported an error leaves no speaking record behind.
  if (!reply.error_reported) {
    SpeakingReply done;
    done.request_id = reply.request_id;
    // Reason falls back to reply_kind, then to empty; a fast reply with a reply_kind uses the kind
    // instead, and dying words overrides both. E.g. fast, reason "sniff_report", no kind gives
    // "sniff_report".
    done.reason = reply.reason.value_or(reply.reply_kind.value_or(std::string()));
    if (reply.fast_route && reply.reply_kind) done.reason = *reply.reply_kind;
    if (reply.dying_words) done.reason = "dying words";
    done.text = js_text::utf8_to_utf16(reply.final_text);
    // Only replies that did not take the fast route count as visit lines.
    done.visit_line = !reply.fast_route;
    done.protect = reply.protect;
    done.fall_reaction = reply.fall_reaction;
    done.social_moment = reply.social_moment;
    done.action_turn_id = reply.action_turn_id;
    speaking = std::move(done);
  }
  send({{"type", "assistant_complete"}, {"requestId", reply.request_id}});
  // Speaking state is reported from playing, which can still be true after the reply has closed.
  send({{"type", "assistant_speaking"}, {"active", playing}});
  // After dying words no new context is prepared.
  if (!reply.dying_words) prepare_context(now);
}

// A failed segment counts as one finished chunk, so chunks_done can still reach chunks_spoken and
// the reply closes; callbacks carrying another serial belong to an earlier reply and are ignored.
// Only the first non-empty message is reported.
void CompanionRuntime::reply_failed(std::uint64_t serial, std::uint64_t, const std::string& message, double now) {
  raise_clock(now);
  if (!active || serial != active->speech_serial) return;
  ++active->chunks_done;
  if (!message.empty() && !active->error_reported) {
    active->error_reported = true;
    send({{"type", "assistant_error"}, {"requestId", active->request_id}, {"message", message}});
  }
  complete_reply(now);
}

void CompanionRuntime::turn_timing(std::uint64_t serial, double now) {
  raise_clock(now);
  // Only a first_audio_at below zero gets past this; once it is set, later callbacks for the same
  // reply return here.
  if (!active || serial != active->speech_serial || active->first_audio_at >= 0) return;
  active->first_audio_at = now;
  // closeToAudioMs is null when the turn's close time is unknown.
  send({{"type", "turn_timing"},
        {"requestId", active->request_id},
        {"requestToAudioMs", now - active->started_at},
        {"closeToAudioMs", active->turn_closed_at ? nlohmann::json(now - *active->turn_closed_at) : nlohmann::json()}});
}

}  // namespace pimlet
