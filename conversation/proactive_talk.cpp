// Proactive talk: the companion speaks on his own about what happened in the jar once the pending
// events have settled, spaced out and at most six times a minute (a popped balloon or urgent hunger
// is always worth a word).

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "life/action_codes.h"
#include "life/jar_event_catalogue.h"
#include "life/jar_event_observation.h"
#include "life/prompt_state.h"
#include "life/reply_note.h"
#include "life/wake_state.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Times here are milliseconds. A non-urgent event waits 80 ms past the earliest queued event's
// time. Starts are spaced 2500 ms apart, or 500 ms when only ball follow-ups are waiting.
constexpr double kSettleMs = 80;
constexpr double kSpacingMs = 2500;
constexpr double kFollowupSpacingMs = 500;
constexpr double kMinuteMs = 60000;
// Within any rolling 60,000 ms window at most six starts go ahead, unless an event is unlimited. A
// start blocked by the brain or the page is retried after 200 ms.
constexpr std::size_t kStartsPerMinute = 6;
constexpr double kBlockedRetryMs = 200;
// An idle opportunity is dropped within 8000 ms of the last closed turn. A nap announcement must
// be under 8000 ms old. Early human words are quoted only within 15000 ms.
constexpr double kIdleQuietMs = 8000;
constexpr double kNapFreshMs = 8000;
constexpr double kEarlyWordsMs = 15000;
// At most 64 request ids keep their answered events; older ones are evicted in arrival order.
constexpr std::size_t kAnsweredReplies = 64;
constexpr std::uint32_t kProactiveKind = 3;

// The "t1=" line of the state text: its value, or none when the text has no such line.
std::optional<std::u16string_view> t1_line(std::u16string_view state) {
  // Walks the text line by line. Because at may equal the size, a trailing empty line is still
  // looked at. For "a=1\nt1=x" the first line ends at 3, at becomes 4, and "t1=x" is returned
  // whole, prefix included.
  std::size_t at = 0;
  while (at <= state.size()) {
    const std::size_t end = std::min(state.find(u'\n', at), state.size());
    const std::u16string_view line = state.substr(at, end - at);
    if (line.substr(0, 3) == u"t1=") return line;
    if (end >= state.size()) break;
    at = end + 1;
  }
  return std::nullopt;
}

// A whole number that fits the greeting's 32-bit angle; anything else counts as no angle.
std::optional<int> greeting_angle(double value) {
  // NaN, infinities and fractions give no angle (12.5 gives none). So do values outside the 32-bit
  // range (3e9 gives none), while -90 gives -90.
  if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
  if (value < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      value > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

void Conversation::remember_reply_events(const std::string& request_id, std::vector<QueuedEvent> events) {
  // The first registration for a request id wins; a repeat keeps the events already stored.
  if (proactive_reply_events_.contains(request_id)) return;
  proactive_reply_events_.emplace(request_id, std::move(events));
  proactive_reply_ids_.push_back(request_id);
  // Map and deque evict together, so each id in the deque has its entry in the map until it is
  // dropped from both.
  while (proactive_reply_ids_.size() > kAnsweredReplies) {
    proactive_reply_events_.erase(proactive_reply_ids_.front());
    proactive_reply_ids_.pop_front();
  }
}

// Recomputes proactive_due_at_ on each tick, where -1 means nothing is due. It prunes the queue,
// then either starts a reply from the due events or sets the time to look again.
void Conversation::proactive_tick(double now) {
  meal_remark_tick(now);
  jar_events_.expire(now);
  if (!jar_visible_ || contemplating_ || restoring_ || jar_events_.size() == 0) {
    proactive_due_at_ = -1;
    return;
  }
  // Only a pending turn of kind 0 counts as a typed turn waiting.
  const bool typed_waiting = pending_turn_ && pending_turn_->kind == 0;

  // A ball follow-up is dropped while the human types or talks. It is also dropped when the
  // companion sleeps, when the state has no t1 line, or when that line mentions "in your mouth".
  if (typed_waiting || voice_turn_open_) {
    jar_events_.erase_key(u"ball.followup");
  } else {
    const std::optional<std::u16string_view> t1 = t1_line(jar_state_);
    if (state_is_asleep(jar_state_) || !t1 || t1->find(u"in your mouth") != std::u16string_view::npos) {
      jar_events_.erase_key(u"ball.followup");
    }
  }
  // A quiet "painting" event survives only while its target picture is displayed and ready. No
  // target, or a target not among the stored pictures, drops it.
  jar_events_.erase_pending_if([&](const PendingEvent& pending) {
    const QueuedEvent& event = pending.event;
    const std::u16string* motive = fact_text(event.facts, u"motive");
    if (event.kind != u"social.quiet" || motive == nullptr || *motive != u"painting") return false;
    if (!event.target) return true;
    const std::string target = js_text::utf16_to_utf8(*event.target);
    for (const StoredPicture& row : pictures_.rows()) {
      if (row.id == target) return !(row.displayed && row.status == "ready");
    }
    return true;
  });
  if (voice_turn_open_ || typed_waiting) {
    jar_events_.erase_key(u"music.woke");
    jar_events_.erase_key(u"sound.woke");
  }
  if (voice_turn_open_) jar_events_.erase_key(u"social.quiet");
  // An idle opportunity is dropped while a voice turn is open, the page plays audio or a reply
  // runs. It is also dropped within 8 s of the last closed turn.
  if (voice_turn_open_ || page_playing_ || active_reply_ || now - last_turn_close_ < kIdleQuietMs) {
    jar_events_.erase_key(u"idle.opportunity");
  }
  // A sleep announcement is kept only when it is the sole queued event.
  if (jar_events_.size() > 1) jar_events_.erase_key(u"sleep.announce");
  if (jar_events_.size() == 0) {
    proactive_due_at_ = -1;
    return;
  }

  // The flags are folded over all pending events. The 1e300 start is always replaced, because the
  // queue is known to be non-empty here.
  double earliest = 1e300;
  bool interrupting = false;
  bool replace = false;
  bool urgent = false;
  bool followups_only = true;
  bool unlimited = false;
  bool preparing_only = true;
  for (const PendingEvent& pending : jar_events_.pending()) {
    const QueuedEvent& event = pending.event;
    earliest = std::min(earliest, event.at);
    interrupting = interrupting || pending.interrupted;
    replace = replace || pending.gentle;
    urgent = urgent || pending.urgent;
    followups_only = followups_only && event.kind == u"ball.followup";
    unlimited = unlimited || event.kind == u"balloon.popped" ||
                (event.kind == u"bowl.filled" && fact_is_true(event.facts, u"urgentHunger"));
    preparing_only = preparing_only && event.kind == u"meal.comment" && fact_is_true(event.facts, u"preparing");
  }
  // Start times are pushed in order, so after pruning those older than a minute the front is the
  // oldest start still counting.
  std::erase_if(proactive_starts_, [&](double t) { return now - t >= kMinuteMs; });

  // Example: earliest 1000, now 1050, not urgent, so the wait is 1000+80-1050 = 30. If the last
  // start was at 1000, spacing raises the wait to 1000+2500-1050 = 2450. An interrupting event
  // skips the spacing.
  double wait = std::max(0.0, earliest + (urgent ? 0 : kSettleMs) - now);
  if (!interrupting) {
    wait = std::max(wait, last_proactive_start_ + (followups_only ? kFollowupSpacingMs : kSpacingMs) - now);
  }
  // With six starts in the window, the wait lasts until the oldest leaves it. Example: front
  // 10000, now 40000, so the wait is 30000.
  if (proactive_starts_.size() >= kStartsPerMinute && !unlimited) {
    wait = std::max(wait, proactive_starts_.front() + kMinuteMs - now);
  }

  // While the page plays audio, a start is allowed only for meal preparation alone or when a
  // gentle event may replace the playback.
  const bool may_start = jar_mode_ && brain_->loaded() && !active_reply_ && !pending_turn_ && !brain_->running() &&
                         !voice_turn_open_ && !awaiting_transcript() && (!page_playing_ || preparing_only || replace);
  if (!may_start) {
    // When blocked with no wait left, the tick retries after 200 ms, so the due time never stays
    // in the past.
    proactive_due_at_ = wait > 0 ? now + wait : now + kBlockedRetryMs;
    return;
  }
  if (wait > 0) {
    proactive_due_at_ = now + wait;
    return;
  }
  // The taken events may be empty. The start time is recorded only when something was taken, for
  // both spacing and the minute window.
  TakenEvents taken = jar_events_.take_due(now, {});
  proactive_due_at_ = -1;
  if (taken.events.empty()) return;
  last_proactive_start_ = now;
  proactive_starts_.push_back(now);
  nlohmann::json ids = nlohmann::json::array();
  for (const QueuedEvent& event : taken.events) ids.push_back(js_text::utf16_to_utf8(event.id));
  send({{"type", "event_appraisal"}, {"eventIds", std::move(ids)}, {"queueMs", now - earliest}}, now);
  start_proactive_reply(std::move(taken), replace, now);
}

// Builds and starts the reply for events already removed from the queue. Every early return below
// drops them without requeueing.
void Conversation::start_proactive_reply(TakenEvents taken, bool replace, double now) {
  const std::vector<QueuedEvent>& events = taken.events;
  const auto has_kind = [&](std::u16string_view kind) {
    return std::any_of(events.begin(), events.end(), [&](const QueuedEvent& event) { return event.kind == kind; });
  };
  std::string preamble;
  // The early human words are quoted only if they are at most 15 s old and one taken event has the
  // same kind. They are cleared either way, so they are used at most once.
  if (early_interaction_ && now - early_interaction_->at <= kEarlyWordsMs && has_kind(early_interaction_->kind)) {
    preamble = "\nPRECEDING HUMAN WORDS (quoted context for this interaction): " +
               nlohmann::json(js_text::utf16_to_utf8(early_interaction_->words)).dump() +
               "\nRespond to their words and the new interaction together. The previous reply was interrupted; do "
               "not repeat it or claim an action is complete.\n";
  }
  early_interaction_.reset();
  std::string kinds;
  for (const QueuedEvent& event : events) kinds += (kinds.empty() ? "" : ",") + js_text::utf16_to_utf8(event.kind);
  trace("[proactive] %zu event(s): %s%s", events.size(), kinds.c_str(), replace ? " (replace playback)" : "");

  if (jar_suspended_ || restoring_ || !jar_visible_ || contemplating_) return;

  const auto nap_event = std::find_if(events.begin(), events.end(),
                                      [](const QueuedEvent& event) { return event.kind == u"sleep.announce"; });
  const bool nap = nap_event != events.end();
  // A nap goes ahead only as the sole event, while the state is asleep and the announcement is
  // under 8000 ms old.
  if (nap && !(state_is_asleep(jar_state_) && now - nap_event->at < kNapFreshMs && events.size() == 1)) return;
  const bool meal = events.size() == 1 && events[0].kind == u"meal.comment" && fact_is_true(events[0].facts, u"preparing");
  // A meal-preparing remark never interrupts a running reply and is skipped once its outcome is
  // recorded false. Any other event supersedes the running reply.
  if (meal) {
    const auto outcome = meal_outcomes_.find(events[0].id);
    if (active_reply_ || (outcome != meal_outcomes_.end() && !outcome->second)) return;
  } else if (active_reply_) {
    interrupt_reply("superseded", now, false, replace);
  }
  cancel_appraisal(now, false);

  // The incremented serial names the request "native:N" and is also sent as audioSerial in the
  // start message.
  const std::uint64_t serial = ++reply_serial_;
  const std::string request_id = "native:" + std::to_string(serial);
  remember_reply_events(request_id, events);
  const bool quiet_choice = !events.empty() && all_idle_opportunity(events);

  // The state is woken with a fixed draw of 1.0, where prepare_turn uses a random draw.
  const std::u16string state = rewrite_state_on_wake(jar_state_, jar_mode_, 1.0, false, u"").text;
  const std::u16string prompt = build_prompt(state, u"");
  const std::optional<brain::TurnContext> context = turn_context(prompt);
  const std::u16string stamp = js_text::utf8_to_utf16(local_time_stamp());
  // When a turn context carries the prompt, the turn text gets an empty prompt, so the prompt is
  // never sent twice.
  const std::u16string turn =
      event_turn_text(context ? std::u16string_view() : std::u16string_view(prompt), u"", stamp, taken.text, u"", quiet_choice);

  ReplyPrompt reply_prompt;
  std::optional<int> angle;
  std::u16string motive;
  const QueuedEvent* painting = nullptr;
  // The greeting angle comes from the last human.returned event with a number. The motive comes
  // from the last quiet event, and the painting from the first quiet event with a target.
  for (const QueuedEvent& event : events) {
    reply_prompt.event_kinds.push_back(event.kind);
    if (event.kind == u"human.returned") {
      if (const double* number = fact_number(event.facts, u"greetingAngle"); number != nullptr) angle = greeting_angle(*number);
    }
    if (event.kind == u"social.quiet") {
      if (const std::u16string* text = fact_text(event.facts, u"motive")) motive = *text;
      if (!painting && event.target) painting = &event;
    }
  }
  reply_prompt.greeting_angle = angle;
  reply_prompt.returned_after_betrayal = game_return_.after_betrayal;
  reply_prompt.returned_angry = game_return_.angry;
  reply_prompt.returned_plain = game_return_.plain;
  reply_prompt.return_note = game_return_.item;
  reply_prompt.sleep_announcement = nap;
  reply_prompt.meal_preparing = meal;
  reply_prompt.idle_only = quiet_choice;
  // The line already said prefers the last follow-up and falls back to what was said on return.
  reply_prompt.last_line = last_follow_up_.empty() ? said_on_return_ : last_follow_up_;
  if (motive == u"reminisce") {
    reply_prompt.backstory = memory_->next_backstory_story();
    // Memories are saved only when a backstory was actually handed out.
    if (!reply_prompt.backstory.empty()) save_memories();
  }
  reply_prompt.pictures = pictures_.prompt_sections(taken.text);
  // Related memories are looked up only for a displayed, ready picture, keyed by its id plus its
  // summary.
  if (motive == u"painting" && painting) {
    const std::string target = js_text::utf16_to_utf8(*painting->target);
    for (const StoredPicture& row : pictures_.rows()) {
      if (row.id == target && row.displayed && row.status == "ready") {
        reply_prompt.related_memories = memory_->related_memories(*painting->target + u" " + row.summary);
      }
    }
  }
  const ReplyNote note = describe_jar_event(reply_prompt);

  // The line and suffix are kept as members; their sizes are reported in the brain_request message
  // below.
  line_text_ = js_text::utf16_to_utf8(turn);
  suffix_text_ = js_text::utf16_to_utf8(note.note) + preamble;

  ResponseRequest request;
  request.key = js_text::utf8_to_utf16(request_id);
  request.kind = kProactiveKind;
  request.answers_human = 1;
  request.speechless = quiet_choice ? 1 : 0;
  // A nap or meal reply asks for no actions.
  request.no_actions = nap || meal ? 1 : 0;

  brain::ChatRequest chat;
  chat.line = line_text_;
  chat.suffix = suffix_text_;
  chat.human = js_text::utf16_to_utf8(note.memory_context);
  chat.context = context;
  chat.reference = request_id;
  chat.temperature = config_.temperature;
  chat.top_p = config_.top_p;
  chat.max_tokens = note.token_limit;
  chat.keep = note.persistent;
  chat.require_action = away_;
  last_context_text_ = context ? context->words : std::string();

  // On failure nothing but the remembered events stays behind. start_brain_reply has already told
  // the page.
  std::optional<brain::Started> started = start_brain_reply(std::move(request), std::move(chat), request_id, now);
  if (!started) return;
  ActiveReply reply;
  reply.request_id = request_id;
  reply.source = "proactive";
  reply.event_reply = true;
  reply.brain_ticket = started->stream;
  reply.request_time = now;
  reply.replace_playback = replace;
  reply.motive = js_text::utf16_to_utf8(motive);
  reply.nap_announcement = nap;
  if (nap) reply.nap_start = nap_event->at;
  reply.meal_held = meal;
  if (meal) {
    reply.meal_id = events[0].id;
    reply.meal_time = events[0].at;
  }
  // The event context is the first event whose kind human_event_text accepts.
  for (const QueuedEvent& event : events) {
    std::string kind = js_text::utf16_to_utf8(event.kind);
    if (human_event_text(kind)) {
      reply.event_context = LastEvent{std::move(kind), js_text::utf16_to_utf8(event.id), clock_now(event.at)};
      break;
    }
  }
  begin_reply(std::move(reply));
  // A meal reply is announced later, by meal_remark_tick, once its outcome is known and playback
  // has stopped.
  if (!meal) announce_reply_start(now);
  send({{"type", "brain_request"},
        {"requestId", request_id},
        {"lineChars", line_text_.size()},
        {"suffixChars", suffix_text_.size()},
        {"proactive", true},
        {"quietChoice", quiet_choice},
        {"events", events.size()},
        {"meal", meal},
        {"nap", nap}},
       now);
  stream_reply(started->events, now);
}

// A running reply gets one poll whose events are streamed. If it still runs, the start gives up
// without a message. A zero ticket or an error sends assistant_error, with "brain slot
// unavailable" when the error is empty.
std::optional<brain::Started> Conversation::start_brain_reply(ResponseRequest request, brain::ChatRequest chat,
                                                              const std::string& request_id, double now) {
  // A jar reply still in the brain is collected first; one that will not end leaves no room.
  if (brain_->running()) {
    stream_reply(brain_->poll().events, now);
    if (brain_->running()) return std::nullopt;
  }
  brain::Started started = brain_->start(std::move(request), std::move(chat));
  if (started.ticket == 0 || !started.error.empty()) {
    send({{"type", "assistant_error"},
          {"requestId", request_id},
          {"message", started.error.empty() ? std::string("brain slot unavailable") : started.error}},
         now);
    return std::nullopt;
  }
  return started;
}

// Takes the return flags from the current game return and resets the page playback flags, since
// the new reply owns playback from here.
void Conversation::begin_reply(ActiveReply reply) {
  reply.returned_after_betrayal = game_return_.after_betrayal;
  reply.returned_angry = game_return_.angry;
  reply.returned_with_item = game_return_.item.has_value();
  active_reply_ = std::move(reply);
  page_playing_ = false;
  page_playback_reported_ = false;
}

// The page first gets an empty user_message, then assistant_start. The motive and replacePlayback
// are added only when set, and audioBinary only when a binary sink exists.
void Conversation::announce_reply_start(double now) {
  if (!active_reply_) return;
  const ActiveReply& reply = *active_reply_;
  send({{"type", "user_message"}, {"requestId", reply.request_id}, {"text", ""}, {"source", reply.source}}, now);
  nlohmann::json start = {{"type", "assistant_start"}, {"requestId", reply.request_id}, {"source", reply.source}};
  if (!reply.motive.empty()) start["socialMotive"] = reply.motive;
  if (reply.replace_playback) start["replacePlayback"] = true;
  start["audioSerial"] = reply_serial_;
  if (binary_sink_) start["audioBinary"] = true;
  send(std::move(start), now);
}

// Releases or ends a held meal remark. It ends when the jar hides, a voice turn opens, the outcome
// is false or the comment's lifetime since the meal time has passed.
void Conversation::meal_remark_tick(double now) {
  if (!active_reply_ || !active_reply_->meal_held) return;
  const double lifetime = jar_event_info(u"meal.comment").lifetime;
  const auto outcome = meal_outcomes_.find(active_reply_->meal_id);
  if (!jar_visible_ || voice_turn_open_ || (outcome != meal_outcomes_.end() && !outcome->second) ||
      now >= active_reply_->meal_time + lifetime) {
    interrupt_reply("meal remark expired", now);
    return;
  }
  // It waits until an outcome exists and the page is silent. Then the meal is removed from the
  // order and the outcomes, announced, and its held events streamed.
  if (outcome == meal_outcomes_.end() || page_playing_) return;
  active_reply_->meal_held = false;
  meal_order_.erase(std::remove(meal_order_.begin(), meal_order_.end(), active_reply_->meal_id), meal_order_.end());
  meal_outcomes_.erase(outcome);
  announce_reply_start(now);
  std::vector<ResponseItem> held = std::move(active_reply_->held_events);
  // The moved-from vector is cleared so the reply holds a known empty list.
  active_reply_->held_events.clear();
  stream_reply(held, now);
}

}  // namespace pimlet
