// Stopping the reply in flight, and feeding its speech to the speech output.

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "life/emotion_words.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Ends the reply in flight when something cuts it short, works out how much of it the human heard,
// tells the page to abort and stop playback, and routes the brain's leftover output through
// feed_speech. interrupt_reply first clears the turn state tied to the reply. It then moves
// active_reply_ out, so later calls see no reply, and only after that calls brain_->abort().
// feed_speech styles each item by the active reply, if there is one, and queues it in
// speech_waiting_ when the speech controller reports busy. Elapsed milliseconds become samples
// through kSamplesPerMs, so they can be compared with each segment's sample count.
constexpr double kSamplesPerMs = 24;

// Maps the heard fraction to the phrase in the trace. For example, 0.5 is below 0.65 and gives
// "the first half", while exactly 0.25 gives "the first third".
const char* kept_part(double fraction) {
  if (fraction < 0.25) return "none of it";
  if (fraction < 0.40) return "the first third";
  if (fraction < 0.65) return "the first half";
  return "all of it";
}

// The mood a segment's delivery level asks for; 0 keeps the reply's speech mood.
std::u16string level_mood(std::int32_t level, const std::u16string& speech_mood) {
  switch (level) {
    case 0:
      return speech_mood;
    case 2:
      return u"annoyed";
    case 3:
      return u"angry";
    case 4:
      return u"happy";
    case 5:
      return u"playful";
    case 6:
      return u"quiet";
    default:
      return u"neutral";
  }
}

// The style used when no reply style applies: only the mood is set, and every other option keeps
// its default.
pocket::Policy::Options neutral_style() {
  pocket::Policy::Options style;
  style.mood = "neutral";
  return style;
}

}  // namespace

void Conversation::interrupt_reply(std::string_view reason, double now, bool force, bool keep, std::int64_t delay) {
  pending_turn_.reset();
  // Words the interruption cut off must not be quoted again by the next proactive reply.
  early_interaction_.reset();
  cancel_continuation("activity");
  cancel_appraisal(now, false);
  last_exchange_.reset();
  // A barge-in interruption keeps the pending barge-in record only when that record belongs to the
  // turn in barge_in_detail_; every other reason drops it.
  if (!(reason == "barge_in" && barge_in_.peek() && barge_in_.peek()->barge_in_turn_id == barge_in_detail_)) {
    barge_in_.reset();
  }
  // The side stream of an earlier kept reply is stopped, unless this interruption keeps playback
  // with no delay and so may go on using it.
  if ((!keep || delay != 0) && side_stream_) {
    ResponseItem stop;
    stop.kind = ResponseItem::stop_playing;
    stop.reply_id = side_stream_->response_id;
    speech_->feed(stop, neutral_style());
    side_stream_.reset();
  }
  // With no reply in flight, only the page's playback can be stopped, and only if the page reports
  // that it is playing.
  if (!active_reply_) {
    if (page_playing_) {
      if (delay != 0) {
        send({{"type", "playback_stop"}, {"reason", reason}, {"keepPlayback", true}, {"playbackStopDelayMs", delay}}, now);
      }
      if (!keep) send({{"type", "playback_stop"}, {"reason", reason}}, now);
    }
    return;
  }
  // Moving the reply out and clearing speech_waiting_ before abort means feed_speech below sees no
  // active reply. The leftover items therefore get the neutral style and go straight to the
  // controller.
  const ActiveReply reply = std::move(*active_reply_);
  active_reply_.reset();
  speech_waiting_.clear();
  ++stats_.replies_interrupted;

  // There is no heard note for a scripted reply, or for a keep with no delay, where nothing is cut
  // yet. With keep and a delay, the fraction is measured at the moment playback will stop.
  if (!reply.scripted && !(keep && delay == 0)) {
    const double fraction = heard_fraction(reply, keep ? now + static_cast<double>(delay) : now);
    heard_note_ = HeardNote{reply.request_id, fraction};
    const std::string reason_text(reason);
    trace("[interrupt] %s (%s): heard %.0f%%, so he keeps %s", reply.request_id.c_str(), reason_text.c_str(),
          fraction * 100, kept_part(fraction));
    barge_in_.note(reason, reply.source, fraction, reply.voice_turn_id, reply.human_text, barge_in_detail_);
  }

  const std::vector<ResponseItem> remaining = brain_->abort();
  // The side stream records the reply's ids, so a later interruption can send stop_playing for it.
  if (keep && delay == 0 && !side_stream_ && reply.first_audio_time >= 0 && !reply.scripted) {
    side_stream_ = SideStream{reply.request_id, reply_serial_, reply.brain_ticket};
    // Only the unparsed end goes on, so what was already synthesised plays out.
    for (const ResponseItem& item : remaining) {
      if (item.kind == ResponseItem::unfinished) feed_speech(item);
    }
  } else {
    for (const ResponseItem& item : remaining) feed_speech(item);
  }

  // A meal-held reply is not aborted on the page. Its playback stops only when forced and the page
  // is playing.
  if (!keep) {
    if (!reply.meal_held) {
      send({{"type", "assistant_abort"}, {"requestId", reply.request_id}, {"reason", reason}}, now);
      send({{"type", "playback_stop"}, {"reason", reason}}, now);
    } else if (force && page_playing_) {
      send({{"type", "playback_stop"}, {"reason", reason}}, now);
    }
  } else {
    nlohmann::json abort = {{"type", "assistant_abort"}, {"requestId", reply.request_id}, {"reason", reason}, {"keepPlayback", true}};
    if (delay != 0) abort["playbackStopDelayMs"] = delay;
    send(std::move(abort), now);
  }
}

// Spreads the played samples over the segments in order, crediting each segment's characters in
// proportion to its played share. Example: segments of 10 chars/2400 samples and 30 chars/4800
// samples, 150 ms after the report, give played = 3600. The first segment yields 10 and the second
// 30 × 1200/4800 = 7.5, so the result is 17.5/40 ≈ 0.44.
double Conversation::heard_fraction(const ActiveReply& reply, double at) const {
  double total = 0;
  for (const SegmentCount& segment : reply.segments) total += static_cast<double>(segment.characters);
  // Zero when no characters were counted or playback was never reported (a negative time).
  if (total == 0 || reply.playback_report_time < 0) return 0;
  double played = (at - reply.playback_report_time) * kSamplesPerMs;
  double heard = 0;
  for (const SegmentCount& segment : reply.segments) {
    // The count stops at the first segment with no sample count, so no later segment is credited.
    if (played <= 0 || segment.samples == 0) break;
    const double samples = static_cast<double>(segment.samples);
    heard += static_cast<double>(segment.characters) * std::min(played / samples, 1.0);
    played -= samples;
  }
  return heard / total;
}

void Conversation::feed_speech(const ResponseItem& item) {
  pocket::Policy::Options style = neutral_style();
  if (active_reply_) {
    ActiveReply& reply = *active_reply_;
    // The style is chosen once, from the reply's first speech item, and reused for the rest of
    // that reply.
    if (item.kind == ResponseItem::speech && !reply.style) {
      const SpeechStyle chosen = mood_for_reply_text(level_mood(item.level, mood_), item.text, last_human_text_);
      pocket::Policy::Options derived;
      derived.mood = js_text::utf16_to_utf8(chosen.style);
      if (chosen.emotion) derived.emotion = js_text::utf16_to_utf8(*chosen.emotion);
      derived.intensity = chosen.intensity;
      reply.style = derived;
    }
    if (reply.style) style = *reply.style;
  }
  // Events wait in order behind one the controller was too busy to take.
  if (!speech_waiting_.empty()) {
    speech_waiting_.push_back(item);
    return;
  }
  const int fed = speech_->feed(item, style);
  // A busy controller starts the waiting queue. An ignored item is only traced when it is a start
  // or a speech segment.
  if (fed == ConversationSpeech::busy) {
    speech_waiting_.push_back(item);
  } else if (fed == ConversationSpeech::ignored && (item.kind == ResponseItem::started || item.kind == ResponseItem::speech)) {
    trace("[speech] ignored %s for response %llu (%s)", item.kind == ResponseItem::started ? "start" : "segment",
          static_cast<unsigned long long>(item.reply_id), active_reply_ ? active_reply_->request_id.c_str() : "-");
  }
}

}  // namespace pimlet
