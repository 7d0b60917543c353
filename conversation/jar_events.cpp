// One jar event at a time: the queue and the rules by which one event cancels another, what the life
// state and the personality learn from it, whether it cuts short the reply being spoken, and then
// proactive talk.

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "life/jar_event_catalogue.h"
#include "life/jar_event_observation.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// Takes one jar event, decides whether it is dropped, queued and learnt from, or cuts short the
// reply in flight, and then gives proactive talk its turn. handle_jar_event checks the jar's
// visibility and the quiet windows around a return, then admits the event to jar_events_. After
// that it works on the copy the queue keeps. The learn step feeds one observation to both the life
// state and the personality and saves both. remember_meal_outcome keeps a bounded record of how
// meals ended, and interrupt_reply does the actual stopping.
constexpr std::size_t kMealOutcomes = 32;
// Once this many proactive starts fall within the last minute, touches and early object
// interactions no longer interrupt a reply; a popped balloon and urgent food still do.
constexpr std::size_t kProactiveStartsPerMinute = 6;
// An object interaction answers the human's words only while the reply to them has barely begun.
constexpr double kEarlyInteractionMs = 3200;
// Delay, in ms, before the page stops playback of a reply cut short by urgent food.
constexpr std::int64_t kUrgentStopDelayMs = 60;

bool starts_with(std::u16string_view text, std::u16string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool one_of(std::u16string_view kind, std::initializer_list<std::u16string_view> kinds) {
  for (std::u16string_view k : kinds) {
    if (kind == k) return true;
  }
  return false;
}

std::string cut_bytes(const std::string& text, std::size_t bytes) { return text.substr(0, bytes); }

}  // namespace

// Evicts oldest first: a new id arriving when kMealOutcomes ids are held drops the earliest one.
// An id already known only has its outcome overwritten and keeps its place in the order.
void Conversation::remember_meal_outcome(const std::u16string& id, bool completed) {
  if (!meal_outcomes_.contains(id)) {
    if (meal_order_.size() >= kMealOutcomes) {
      meal_outcomes_.erase(meal_order_.front());
      meal_order_.pop_front();
    }
    meal_order_.push_back(id);
  }
  meal_outcomes_[id] = completed;
}

void Conversation::handle_jar_event(JarEvent event, double now) {
  // The caller owns the clock: a page message raises it, a heard sound must not.
  const std::string kind8 = js_text::utf16_to_utf8(event.kind);
  const std::string key8 = event.key ? js_text::utf16_to_utf8(*event.key) : std::string("-");
  trace("[event] %s key=%s %s", kind8.c_str(), key8.c_str(), cut_bytes(js_text::utf16_to_utf8(event.summary), 80).c_str());
  const std::u16string kind = event.kind;

  // Any touch ends a pending barge-in, even while the jar is hidden.
  if (starts_with(kind, u"touch.") && barge_in_.peek()) barge_in_.reset();
  if (!jar_visible_) return;
  // An event without an id gets a fresh guid, with any leading "summoning:" removed.
  if (event.id.empty()) {
    constexpr std::string_view prefix = "summoning:";
    std::string guid = new_guid_string();
    if (guid.starts_with(prefix)) guid.erase(0, prefix.size());
    event.id = js_text::utf8_to_utf16(guid);
  }

  // learn runs for every admitted event, and also for a return inside the quiet window, which goes
  // no further.
  const auto learn = [&](const QueuedEvent& queued) {
    const nlohmann::ordered_json observation = jar_event_observation(queued);
    life_->apply_jar_event(observation);
    save_life(false);
    personality_.note_unmet_need(observation, clock_now(now));
    save_personality(false);
  };

  if (kind == u"human.returned" && now < human_return_quiet_until_) {
    learn(make_queued_event(event, now));
    return;
  }
  // A snap or whistle around the return greeting is the human calling him back, already answered.
  if ((kind == u"sound.snap" || kind == u"sound.whistle") &&
      (queued_greeting_ || (active_reply_ && active_reply_->source == "game_return") ||
       (last_exchange_ && last_exchange_->source == "game_return") || now < sound_quiet_until_)) {
    return;
  }

  // The event was moved into the queue, so everything below uses the queue's copy.
  if (!jar_events_.admit(std::move(event), now)) return;
  const QueuedEvent queued = jar_events_.history().back();

  if (kind == u"ball.kicked") jar_events_.erase_key(u"ball.followup");
  if (starts_with(kind, u"touch.") || starts_with(kind, u"human.") || starts_with(kind, u"ribbon.") ||
      kind == u"ball.kicked" || kind == u"bowl.filled") {
    cancel_continuation("activity");
  }
  if (kind == u"balloon.popped") {
    // The pop is bigger news than the return: no greeting, and no return mood colours the replies.
    clear_game_return();
    game_return_.angry = false;
    game_return_.plain = false;
    game_return_.item.reset();
    return_remark_mood_.clear();
    cancel_continuation("activity");
  }
  // An unfinished meal leaves the queue, and a reply held for that meal is stopped.
  if (kind == u"meal.finished" && queued.parent) {
    const std::u16string& meal = *queued.parent;
    const bool completed = fact_is_true(queued.facts, u"completed");
    remember_meal_outcome(meal, completed);
    if (!completed) {
      jar_events_.erase_id(meal);
      if (active_reply_ && active_reply_->meal_held && active_reply_->meal_id == meal) {
        interrupt_reply("meal interrupted", now);
      }
    }
    meal_remark_tick(now);
  }

  learn(queued);

  if (kind == u"ribbon.withdrawn") {
    jar_events_.erase_key(u"ribbon.offered");
    // A proactive reply is cut only when every event it answered was a ribbon offer.
    if (active_reply_ && active_reply_->source == "proactive") {
      const auto answered = proactive_reply_events_.find(active_reply_->request_id);
      if (answered != proactive_reply_events_.end() && !answered->second.empty() && all_ribbon_offered(answered->second)) {
        interrupt_reply("ribbon put away", now);
      }
    }
  }
  if (kind != u"social.quiet" && kind != u"idle.opportunity" && !starts_with(kind, u"action.")) {
    jar_events_.erase_key(u"social.quiet");
  }
  // These kinds never reach the appraisal as experiences.
  if (!one_of(kind, {u"sleep.announce", u"social.quiet", u"idle.opportunity", u"world.notice", u"ribbon.withdrawn",
                     u"action.started", u"action.queued"})) {
    appraisal_->add_experience(queued.id, queued.kind + u": " + queued.summary, now);
  }

  const JarEventInfo& info = jar_event_info(kind);
  const bool urgent = kind == u"bowl.filled" && fact_is_true(queued.facts, u"urgentHunger");
  const std::size_t recent = count_within_minute(proactive_starts_, now);
  const bool pending = jar_events_.has_pending_id(queued.id);
  const bool loaded = brain_->loaded();

  // An object interaction counts as early only while a reply to the human's words is fresh. Fresh
  // means no output yet, or a first output at most kEarlyInteractionMs ago and not in the future.
  // With output at 1000, now = 4000 is fresh and now = 4300 is not.
  bool early = false;
  if (pending && is_object_interaction(kind) && jar_mode_ && loaded && !voice_turn_open_ && !prepared_typed_ &&
      !pending_turn_ && active_reply_) {
    const ActiveReply& reply = *active_reply_;
    const bool human_reply = reply.source == "text" || reply.source == "voice" || reply.source == "voice_revision";
    const bool fresh = reply.first_output_time < 0 ||
                       (now - reply.first_output_time <= kEarlyInteractionMs && reply.first_output_time <= now);
    early = human_reply && !reply.human_text.empty() && !reply.scripted && !reply.real_action &&
            !reply.returned_after_betrayal && !reply.returned_angry && !reply.returned_with_item &&
            !game_return_.after_betrayal && fresh && recent < kProactiveStartsPerMinute;
  }
  if (early) {
    // The words are copied before interrupt_reply and stored after it, because interrupt_reply
    // resets both active_reply_ and early_interaction_.
    const std::u16string words = active_reply_->human_text;
    jar_events_.mark_interrupting(queued.id, u"", false, false);
    interrupt_reply("early object interaction", now, true);
    early_interaction_ = EarlyInteraction{kind, words, now};
  } else if (pending && (info.interrupts || urgent) && jar_mode_ && loaded && (active_reply_ || page_playing_)) {
    std::u16string reason;
    std::u16string note;
    bool interrupts = true;
    if (urgent) {
      reason = u"fresh food";
      note = catalog_wtext(2);
    } else if (kind != u"balloon.popped" && recent >= kProactiveStartsPerMinute) {
      interrupts = false;
    } else {
      reason = kind == u"balloon.popped" ? u"balloon popping" : kind == u"touch.slapped" ? u"slap" : u"petting";
      note = kind == u"balloon.popped"
                 ? std::u16string(u" The pop interrupted your reply.")
                 : u" The touch interrupted your reply. React briefly to the " + reason + u" in your own voice.";
    }
    if (interrupts) {
      // A stroke and urgent food keep the audio already sent. Urgent food stops it after
      // kUrgentStopDelayMs, while a stroke lets it play out.
      const bool keep = kind == u"touch.stroked" || urgent;
      jar_events_.mark_interrupting(queued.id, note, keep, urgent);
      interrupt_reply("interrupted by " + js_text::utf16_to_utf8(reason), now, true, keep, urgent ? kUrgentStopDelayMs : 0);
    }
  }

  // Runs after every event that gets this far, whether it interrupted or not.
  proactive_tick(now);
}

}  // namespace pimlet
