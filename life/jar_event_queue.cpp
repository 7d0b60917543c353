/*
 * Turns page-reported jar events into bounded copies and decides which of them wait to be remarked
 * on. admit cuts each event's texts and refuses an empty or already seen id. It then appends the
 * event to the history and, if the event is speakable, evaluated and its chain has been taken
 * fewer than three times, files it under a repeat key. A new event replaces any pending one of the
 * same key, and the weakest is evicted beyond eight. take_due expires stale entries and takes up
 * to four by priority, then age, resetting each taken event's repeat record and counting its
 * chain.
 */
#include "life/jar_event_queue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "life/jar_event_catalogue.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

// Caps in UTF-16 units for each text copied into a QueuedEvent; kFactsRead caps how many incoming
// facts are read at all.
constexpr std::size_t kIdUnits = 80;
constexpr std::size_t kKindUnits = 60;
constexpr std::size_t kTargetUnits = 40;
constexpr std::size_t kSummaryUnits = 300;
constexpr std::size_t kKeyUnits = 60;
constexpr std::size_t kFactsRead = 8;
constexpr std::size_t kFactNameUnits = 32;
constexpr std::size_t kFactTextUnits = 100;

constexpr std::size_t kHistoryKept = 48;
constexpr std::size_t kPendingKept = 8;
constexpr std::size_t kSeenIdsKept = 128;
constexpr std::size_t kChainsKept = 64;
constexpr std::size_t kRepeatKeysKept = 64;

// A chain is neither queued nor taken once taken three times; a take holds at most four events,
// each line within 900 units and the whole text within 1400; kFreshWindow is in milliseconds.
constexpr int kChainTakesAtMost = 3;
constexpr std::size_t kTakenAtMost = 4;
constexpr double kFreshWindow = 3200;
constexpr std::size_t kLineUnits = 900;
constexpr std::size_t kTextUnits = 1400;

// Overwrites a fact of the same name in place, else appends, so names stay unique: two incoming
// facts whose cut names match keep the later value in the earlier slot.
void set_fact(std::vector<EventFact>& facts, std::u16string name, std::variant<double, std::u16string, bool> value) {
  for (EventFact& fact : facts) {
    if (fact.name == name) {
      fact.value = std::move(value);
      return;
    }
  }
  facts.push_back({std::move(name), std::move(value)});
}

// Example: no key, an empty catalogue name, kind "ball.kicked" and target "t3" give
// "ball.kicked:t3"; without a target it would be "ball.kicked:-".
std::u16string repeat_key_of(const QueuedEvent& event, const JarEventInfo& info) {
  std::u16string key = event.key ? *event.key : !info.name.empty() ? std::u16string(info.name) : event.kind;
  key += u':';
  key += event.target ? *event.target : u"-";
  return key;
}

}  // namespace

std::u16string cut_event_text(std::u16string_view text, std::size_t units) {
  std::u16string out(text.substr(0, std::min(units, text.size())));
  std::replace_if(out.begin(), out.end(), [](char16_t unit) { return unit == u'\r' || unit == u'\n'; }, u' ');
  return out;
}

QueuedEvent make_queued_event(const JarEvent& event, double at) {
  QueuedEvent queued;
  queued.id = cut_event_text(event.id, kIdUnits);
  queued.kind = cut_event_text(event.kind, kKindUnits);
  if (event.target && !event.target->empty()) queued.target = cut_event_text(*event.target, kTargetUnits);
  queued.at = at;
  // A parent with a non-empty chain id joins that chain; otherwise the event's own id starts a new
  // chain.
  queued.chain = event.parent && !event.parent->chain_id.empty() ? cut_event_text(event.parent->chain_id, kIdUnits)
                                                                  : cut_event_text(event.id, kIdUnits);
  if (event.parent) queued.parent = cut_event_text(event.parent->parent_id, kIdUnits);
  queued.summary = cut_event_text(event.summary, kSummaryUnits);
  for (std::size_t i = 0; i < std::min(event.facts.size(), kFactsRead); ++i) {
    const EventFact& fact = event.facts[i];
    std::variant<double, std::u16string, bool> value = fact.value;
    // Non-finite numbers are dropped but still use up one of the eight facts read.
    if (const double* number = std::get_if<double>(&value); number != nullptr && !std::isfinite(*number)) continue;
    if (auto* text = std::get_if<std::u16string>(&value)) *text = cut_event_text(*text, kFactTextUnits);
    set_fact(queued.facts, cut_event_text(fact.name, kFactNameUnits), std::move(value));
  }
  if (event.key && !event.key->empty()) queued.key = cut_event_text(*event.key, kKeyUnits);
  // A missing evaluate flag means the event may be remarked on.
  queued.evaluate = event.evaluate.value_or(true);
  return queued;
}

std::u16string describe_queued_event(const QueuedEvent& event) {
  std::u16string line = event.kind;
  if (event.target) line += u" [" + *event.target + u"]";
  line += u": " + event.summary;
  if (event.facts.empty()) return line;
  line += u" {";
  for (std::size_t i = 0; i < event.facts.size(); ++i) {
    if (i > 0) line += u',';
    const EventFact& fact = event.facts[i];
    line += js_text::quote_js_string(fact.name) + u":";
    if (const double* number = std::get_if<double>(&fact.value)) {
      line += js_text::number_to_string(*number);
    } else if (const std::u16string* text = std::get_if<std::u16string>(&fact.value)) {
      line += js_text::quote_js_string(*text);
    } else {
      line += std::get<bool>(fact.value) ? u"true" : u"false";
    }
  }
  line += u'}';
  return line;
}

JarEventQueue::JarEventQueue() : seen_ids_(kSeenIdsKept), chain_counts_(kChainsKept), repeats_(kRepeatKeysKept) {}

int JarEventQueue::chain_count(std::u16string_view chain) const {
  const int* count = chain_counts_.find(chain);
  return count != nullptr ? *count : 0;
}

bool JarEventQueue::admit(JarEvent event, double now) {
  if (event.id.empty() || event.kind.empty()) return false;
  // The id is cut before lookup so it matches the cut id stored below.
  if (seen_ids_.find(cut_event_text(event.id, kIdUnits)) != nullptr) return false;

  QueuedEvent queued = make_queued_event(event, now);
  // Even events that will never be queued are remembered and enter the history.
  seen_ids_.find_or_insert(queued.id, Seen{});
  history_.push_back(queued);
  if (history_.size() > kHistoryKept) history_.pop_front();

  const JarEventInfo& info = jar_event_info(queued.kind);
  // Recorded but not queued; admit still reports success.
  if (!info.speakable || !queued.evaluate || chain_count(queued.chain) >= kChainTakesAtMost) return true;

  std::u16string repeat_key = repeat_key_of(queued, info);
  RepeatRecord& record =
      repeats_.find_or_insert(repeat_key, RepeatRecord{-std::numeric_limits<double>::infinity(), 0});
  // Each event that reaches this point counts, including those then held back by the window. A key
  // never taken has last_taken at minus infinity, so the window never holds back its first event.
  ++record.count;
  if (now - record.last_taken < info.repeat_window) return true;
  // Counts reset on each take. Example: after a take, three events within the window count 1 to 3
  // and are held back; a fourth after the window carries repetitions 4.
  if (record.count > 1) set_fact(queued.facts, u"repetitions", static_cast<double>(record.count));

  const double expires = now + info.lifetime;
  const auto same = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const PendingEvent& pending) { return pending.repeat_key == repeat_key; });
  if (same != pending_.end()) {
    // The replacement takes the new expiry and priority, so a repeat prolongs the wait.
    same->event = std::move(queued);
    same->expires = expires;
    same->priority = info.priority;
  } else {
    pending_.push_back({std::move(repeat_key), std::move(queued), expires, info.priority, false, false, false});
  }

  if (pending_.size() > kPendingKept) {
    // The least urgent, then the oldest, then the earliest listed gives way.
    auto weakest = pending_.begin();
    for (auto candidate = pending_.begin() + 1; candidate != pending_.end(); ++candidate) {
      if (candidate->priority < weakest->priority ||
          (candidate->priority == weakest->priority && candidate->event.at < weakest->event.at)) {
        weakest = candidate;
      }
    }
    // One admit adds at most one entry, so one removal restores the cap of eight; the event just
    // added may itself be the one dropped.
    pending_.erase(weakest);
  }
  return true;
}

TakenEvents JarEventQueue::take_due(double now, const TakeOptions& options) {
  // Expiring first keeps events past their time from being taken or counted.
  expire(now);
  std::vector<std::size_t> order(pending_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted rather than entries, so remove stays aligned with pending_ positions.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const PendingEvent& x = pending_[a];
    const PendingEvent& y = pending_[b];
    if (x.priority != y.priority) return x.priority > y.priority;
    return x.event.at < y.event.at;
  });

  TakenEvents taken;
  std::vector<bool> remove(pending_.size(), false);
  for (const std::size_t index : order) {
    if (taken.events.size() >= kTakenAtMost) break;
    const PendingEvent& pending = pending_[index];
    const QueuedEvent& event = pending.event;
    // In fresh mode a failing event is skipped but stays pending. Example: at now 10000 an
    // interaction at 7000 qualifies when since is at most 7000; one at 6500 does not (3500 >
    // 3200).
    if (options.fresh_only && !(is_object_interaction(event.kind) && event.at >= options.since &&
                                event.at <= now && now - event.at <= kFreshWindow)) {
      continue;
    }
    // A chain that reached three takes after this event was queued is dropped, not kept.
    if (chain_count(event.chain) >= kChainTakesAtMost) {
      remove[index] = true;
      continue;
    }

    std::vector<const QueuedEvent*> related;
    // The two most recent other history events of the same chain, later printed oldest first
    // beneath the event itself.
    for (auto earlier = history_.rbegin(); earlier != history_.rend() && related.size() < 2; ++earlier) {
      if (earlier->chain == event.chain && earlier->id != event.id) related.push_back(&*earlier);
    }
    std::u16string line = describe_queued_event(event);
    for (auto other = related.rbegin(); other != related.rend(); ++other) line += u'\n' + describe_queued_event(**other);
    if (line.size() > kLineUnits) line.resize(kLineUnits);
    // The first line always fits; a later line that overflows ends the take, leaving it and every
    // lower-ranked event pending.
    if (!taken.text.empty() && taken.text.size() + line.size() > kTextUnits) break;

    if (!taken.text.empty()) taken.text += u'\n';
    taken.text += line;
    taken.events.push_back(event);
    remove[index] = true;
    // The window now restarts from this take; a key no longer in the table is skipped.
    if (RepeatRecord* record = repeats_.find(pending.repeat_key)) {
      record->last_taken = now;
      record->count = 0;
    }
    ++chain_counts_.find_or_insert(event.chain, 0);
  }

  // Untaken entries keep their original order.
  std::vector<PendingEvent> kept;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (!remove[i]) kept.push_back(std::move(pending_[i]));
  }
  pending_ = std::move(kept);
  return taken;
}

void JarEventQueue::expire(double now) {
  // An entry whose expiry equals now already counts as expired.
  std::erase_if(pending_, [&](const PendingEvent& pending) { return pending.expires <= now; });
}

void JarEventQueue::erase_key(std::u16string_view kind) {
  // Matches the event's kind, not its repeat key or event key.
  std::erase_if(pending_, [&](const PendingEvent& pending) { return pending.event.kind == kind; });
}

bool JarEventQueue::has_pending(std::u16string_view kind) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const PendingEvent& pending) { return pending.event.kind == kind; });
}

void JarEventQueue::erase_id(std::u16string_view id) {
  std::erase_if(pending_, [&](const PendingEvent& pending) { return pending.event.id == id; });
}

bool JarEventQueue::has_pending_id(std::u16string_view id) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const PendingEvent& pending) { return pending.event.id == id; });
}

bool JarEventQueue::mark_interrupting(std::u16string_view id, std::u16string_view note, bool gentle, bool urgent) {
  for (PendingEvent& pending : pending_) {
    if (pending.event.id != id) continue;
    pending.interrupted = true;
    // The note is appended before cutting, so with a long summary the note can be lost in part or
    // whole.
    pending.event.summary = cut_event_text(pending.event.summary + std::u16string(note), kSummaryUnits);
    pending.gentle = gentle;
    pending.urgent = urgent;
    return true;
  }
  return false;
}

void JarEventQueue::drop_sound_cues() {
  std::erase_if(pending_, [](const PendingEvent& pending) {
    return pending.event.kind == u"human.returned" || pending.event.kind == u"sound.snap" ||
           pending.event.kind == u"sound.whistle";
  });
}

}  // namespace pimlet
