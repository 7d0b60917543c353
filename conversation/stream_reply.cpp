// The reply in flight: its events become page messages, speech and jar-life changes, and the reply
// closes once its audio has played.

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "game/actions/json_reads.h"
#include "life/prompt_state.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Caps plan_notes_; the oldest request is evicted first, in insertion order kept by
// plan_note_keys_.
constexpr std::size_t kPlanNotes = 64;
// A nap announcement that has produced no audio this long after nap_start is interrupted.
constexpr double kNapAnnouncementMs = 8000;
constexpr std::size_t kExchangeHumanUnits = 110;
constexpr std::size_t kExchangeReplyUnits = 90;
constexpr std::size_t kCandidateHumanUnits = 1200;
constexpr std::size_t kCandidateMemoryUnits = 1200;
constexpr std::size_t kCandidatePictureUnits = 400;
// Must equal kScriptedSpeechIds in scripted_speech.cpp, or the stop in finish_reply misses the
// scripted speech.
constexpr std::uint64_t kScriptedSpeechOffset = 1000000;

// Counts UTF-16 units that are not low surrogates, so a surrogate pair counts once: "a😀" is 3
// units but 2 code points.
std::uint64_t code_points(std::u16string_view text) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char16_t unit) { return unit < 0xDC00 || unit > 0xDFFF; }));
}

nlohmann::json message(const char* type, const std::string& request_id) {
  nlohmann::json json = nlohmann::json::object();
  json["type"] = type;
  json["requestId"] = request_id;
  return json;
}

}  // namespace

void Conversation::stream_reply(const std::vector<ResponseItem>& events, double now) {
  for (const ResponseItem& event : events) {
    if (active_reply_) {
      ActiveReply& reply = *active_reply_;
      // While a meal hold is on, events are stored in held_events. Only unfinished, aborted and
      // stop_playing go straight to speech, and final_text still sets final_seen.
      if (reply.meal_held) {
        if (event.kind == ResponseItem::final_text) reply.final_seen = true;
        if (event.kind == ResponseItem::unfinished || event.kind == ResponseItem::aborted ||
            event.kind == ResponseItem::stop_playing) {
          feed_speech(event);
        } else {
          reply.held_events.push_back(event);
        }
        continue;
      }
      // A nap announcement is cut off, and the rest of this batch dropped, when the jar is no
      // longer asleep or 8 s have passed with no audio yet.
      if (reply.nap_announcement && (event.kind == ResponseItem::delta || event.kind == ResponseItem::speech) &&
          (!state_is_asleep(jar_state_) || (reply.first_audio_time < 0 && now - reply.nap_start >= kNapAnnouncementMs))) {
        interrupt_reply("nap announcement no longer timely", now);
        return;
      }
    }
    feed_speech(event);
    // After an abort or a completion earlier in the batch there is no reply; later events still
    // reach speech but nothing else.
    if (!active_reply_) continue;
    ActiveReply& reply = *active_reply_;
    if (event.kind == ResponseItem::speech) {
      // Segments grow to fit the event index, and characters are counted in code points.
      if (reply.segments.size() <= event.index) reply.segments.resize(event.index + 1);
      reply.segments[event.index].characters += code_points(event.text);
    }
    switch (event.kind) {
      case ResponseItem::delta: {
        nlohmann::json delta = message("assistant_delta", reply.request_id);
        delta["delta"] = js_text::utf16_to_utf8(event.text);
        delta["text"] = js_text::utf16_to_utf8(event.display);
        send(std::move(delta), now);
        break;
      }
      case ResponseItem::plan_error: {
        const std::string text = js_text::utf16_to_utf8(event.text);
        trace("[plan] %s: %s", text.c_str(), reply.request_id.c_str());
        nlohmann::json error = message("assistant_error", reply.request_id);
        error["kind"] = "plan";
        error["message"] = text;
        send(std::move(error), now);
        break;
      }
      case ResponseItem::stop:
        life_->cancel_open_wants();
        save_life(true);
        break;
      case ResponseItem::wants_found:
        life_->apply_reply_action(event.wants, reply.interaction_id, jar_state_);
        save_life(true);
        break;
      case ResponseItem::plan_found: {
        if (!event.plan) break;
        // The plan is passed to life_ as parsed JSON text, with a nonzero flag read as true.
        life_->adopt_plan(reply.request_id, game::actions::parse_json_text(plan_to_json(*event.plan).dump()), event.flag != 0);
        save_life(true);
        // Only the first plan of each request is noted.
        if (!plan_notes_.contains(reply.request_id)) {
          plan_notes_.emplace(reply.request_id,
                              PlanNote{event.plan->first.code, event.plan->first.target.value_or(u""), event.flag != 0,
                                       reply.event_context});
          plan_note_keys_.push_back(reply.request_id);
          while (plan_notes_.size() > kPlanNotes) {
            plan_notes_.erase(plan_note_keys_.front());
            plan_note_keys_.pop_front();
          }
        }
        break;
      }
      case ResponseItem::act: {
        if (!event.plan) break;
        // Any plan code other than "N" marks the reply as having a real action.
        if (event.plan->first.code != u"N") reply.real_action = true;
        nlohmann::json act = plan_to_json(*event.plan);
        act["type"] = "act";
        act["requestId"] = reply.request_id;
        trace("[act] %s: %s", act.dump().c_str(), reply.request_id.c_str());
        send(std::move(act), now);
        break;
      }
      case ResponseItem::final_text: {
        reply.final_seen = true;
        // An empty final text leaves last_spoken_ and last_exchange_ unchanged but still sends
        // assistant_done.
        if (!event.text.empty()) last_spoken_ = event.text;
        const std::string text = js_text::utf16_to_utf8(event.text);
        trace("[spoken] %s: %s", text.c_str(), reply.request_id.c_str());
        if (!event.text.empty()) {
          last_exchange_ = LastExchange{reply.request_id,           reply.source,         reply.human_text,
                                        event.text,                 reply.returned_after_betrayal,
                                        reply.returned_angry,       reply.returned_with_item};
          // Only replies to human text feed appraisal, personality and the continuation candidate;
          // the exchange is cut to 110 and 90 units.
          if (!reply.human_text.empty()) {
            const std::u16string exchange = u"Human: " +
                                            std::u16string(std::u16string_view(reply.human_text).substr(0, kExchangeHumanUnits)) +
                                            u"\nPimlet: " + std::u16string(std::u16string_view(event.text).substr(0, kExchangeReplyUnits));
            const std::u16string interaction16 = js_text::utf8_to_utf16(reply.interaction_id);
            appraisal_->add_experience(interaction16, exchange, now);
            personality_.add_evidence(interaction16, u"conversation", exchange, clock_now(now));
            save_personality(true);

            ContinuationCandidate candidate;
            candidate.request_id = reply.request_id;
            // The candidate holds the recent dialogue plus this exchange, with the human text cut
            // to 1200 units.
            candidate.dialogue.assign(recent_dialogue_.begin(), recent_dialogue_.end());
            candidate.dialogue.push_back({u"human", std::u16string(std::u16string_view(reply.human_text).substr(0, kCandidateHumanUnits))});
            candidate.dialogue.push_back({u"dog", event.text});
            std::vector<std::u16string> parts;
            if (!reply.backstory.empty()) {
              parts.push_back(u"\"memory\":" + quote_json_u16(std::u16string_view(reply.backstory).substr(0, kCandidateMemoryUnits)));
            }
            // Only the first displayed picture whose status is ready is included.
            for (const StoredPicture& row : pictures_.rows()) {
              if (!row.displayed || row.status != "ready") continue;
              parts.push_back(u"\"displayedPicture\":" +
                              quote_json_u16(std::u16string_view(row.summary).substr(0, kCandidatePictureUnits)));
              break;
            }
            // Facts are built as JSON object text: with both parts it is
            // {"memory":"…","displayedPicture":"…"}, and with neither it is {}.
            candidate.facts = u"{";
            for (std::size_t i = 0; i < parts.size(); ++i) candidate.facts += (i ? u"," : u"") + parts[i];
            candidate.facts += u"}";
            // A new candidate replaces any pending continuation.
            cancel_continuation("new reply");
            continuation_ = std::move(candidate);
          }
        }
        nlohmann::json done = message("assistant_done", reply.request_id);
        done["source"] = reply.source;
        done["text"] = text;
        done["act"] = event.plan ? plan_to_json(*event.plan) : nlohmann::json(nullptr);
        send(std::move(done), now);
        break;
      }
      case ResponseItem::aborted:
      case ResponseItem::stop_playing: {
        // Sent once per reply: aborted and stop_playing both send assistant_abort and
        // playback_stop, then end the reply.
        if (reply.abort_sent) break;
        reply.abort_sent = true;
        ++stats_.replies_aborted;
        nlohmann::json abort = message("assistant_abort", reply.request_id);
        abort["reason"] = "response";
        send(std::move(abort), now);
        nlohmann::json stop = nlohmann::json::object();
        stop["type"] = "playback_stop";
        stop["reason"] = "response";
        send(std::move(stop), now);
        active_reply_.reset();
        break;
      }
      case ResponseItem::completed: {
        // Only brain replies leave a heard note.
        if (!reply.scripted) heard_note_ = HeardNote{reply.request_id, 1.0};
        send(message("assistant_complete", reply.request_id), now);
        ++stats_.replies_completed;
        active_reply_.reset();
        break;
      }
      default:
        break;
    }
  }
}

void Conversation::finish_reply(double now) {
  if (!active_reply_) return;
  ActiveReply& reply = *active_reply_;
  // Finishing waits for the final text, no abort, idle speech, an empty speech queue and no meal
  // hold.
  if (!reply.final_seen || reply.abort_sent || speech_->active() || !speech_waiting_.empty() || reply.meal_held) return;
  // When the page reports playback, finishing waits until it stops; otherwise it waits
  // finish_window_ms after the last audio. A reply with no audio finishes at once.
  if (reply.audio_chunks > 0) {
    if (page_playback_reported_) {
      if (page_playing_) return;
    } else if (now - reply.last_audio_time < config_.finish_window_ms) {
      return;
    }
  }
  // assistant_done is sent here only for continuation and game_return replies that produced audio,
  // and they are recorded as an exchange with empty human text.
  if (reply.scripted) {
    if (reply.audio_chunks > 0 && (reply.source == "continuation" || reply.source == "game_return")) {
      last_exchange_ = LastExchange{reply.request_id, reply.source, u"", reply.scripted_text, false, false, false};
      nlohmann::json done = message("assistant_done", reply.request_id);
      done["source"] = reply.source;
      done["text"] = js_text::utf16_to_utf8(reply.scripted_text);
      send(std::move(done), now);
    }
    send(message("assistant_complete", reply.request_id), now);
    ++stats_.replies_completed;
    active_reply_.reset();
    // After the reset, the scripted speech id (serial 7 gives 1000007) gets a stop_playing item.
    ResponseItem stop;
    stop.kind = ResponseItem::stop_playing;
    stop.reply_id = reply_serial_ + kScriptedSpeechOffset;
    pocket::Policy::Options neutral;
    neutral.mood = "neutral";
    speech_->feed(stop, neutral);
    return;
  }
  // For brain replies the completion events go through stream_reply, whose completed case sends
  // assistant_complete and ends the reply.
  stream_reply(brain_->complete(reply.brain_ticket), now);
}

}  // namespace pimlet
