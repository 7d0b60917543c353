#pragma once

// What has recently happened in the jar, and which of it the companion should remark on next: events
// are recorded in a short history and, when worth a remark, wait until a reply takes them or they expire.
// Repeats of one thing and long chains of related events are held back.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "life/fifo_table.h"

namespace pimlet {

struct EventFact {
  std::u16string name;
  std::variant<double, std::u16string, bool> value;

  bool operator==(const EventFact&) const = default;
};

struct EventParent {
  std::u16string parent_id;
  std::u16string chain_id;  // may be empty
};

// One event as the page reports it.
struct JarEvent {
  std::u16string id;
  std::u16string kind;
  std::optional<std::u16string> target;
  std::u16string summary;
  std::vector<EventFact> facts;
  std::optional<EventParent> parent;
  std::optional<std::u16string> key;
  std::optional<bool> evaluate;  // false: record only, never remark
};

// The bounded copy of an event that the queue keeps. Texts hold no line breaks.
struct QueuedEvent {
  std::u16string id;                     // at most 80 units
  std::u16string kind;                   // at most 60 units
  std::optional<std::u16string> target;  // at most 40 units, never empty
  double at = 0;
  std::u16string chain;                  // the chain id, else the event's own id
  std::optional<std::u16string> parent;
  std::u16string summary;                // at most 300 units
  std::vector<EventFact> facts;          // at most 8, or 9 with "repetitions"
  std::optional<std::u16string> key;
  bool evaluate = true;
};

struct PendingEvent {
  std::u16string repeat_key;  // unique among pending events
  QueuedEvent event;          // the latest of its group and target
  double expires = 0;
  int priority = 0;
  bool interrupted = false;
  bool gentle = false;
  bool urgent = false;
};

struct TakeOptions {
  double since = 0;
  bool fresh_only = false;  // only object interactions of the last 3200 ms, not before `since`
};

struct TakenEvents {
  std::vector<QueuedEvent> events;  // at most 4, in the order taken
  std::u16string text;              // their descriptions, one event (with its chain) per line
};

// At most `units` UTF-16 units, CR and LF turned into blanks, nothing trimmed.
std::u16string cut_event_text(std::u16string_view text, std::size_t units);

QueuedEvent make_queued_event(const JarEvent& event, double at);

// kind [target]: summary {"fact":value,...}
std::u16string describe_queued_event(const QueuedEvent& event);

class JarEventQueue {
 public:
  JarEventQueue();

  // False when refused (no id or kind, or an id among the last 128); true when recorded, queued or not.
  bool admit(JarEvent event, double now);
  TakenEvents take_due(double now, const TakeOptions& options);
  TakenEvents take_due_at(double now, double since) { return take_due(now, {since, true}); }
  void expire(double now);
  // Drops every pending event of this kind.
  void erase_key(std::u16string_view kind);
  bool has_pending(std::u16string_view kind) const;
  // The same, by the event's id.
  void erase_id(std::u16string_view id);
  bool has_pending_id(std::u16string_view id) const;
  // Marks the pending event of the id as interrupted, appends the note to its summary (cut to 300
  // units) and keeps the two flags; false when none is pending.
  bool mark_interrupting(std::u16string_view id, std::u16string_view note, bool gentle, bool urgent);
  std::size_t size() const { return pending_.size(); }
  // Drops the cues a return from a game has already answered: "human.returned" and the two sounds.
  void drop_sound_cues();
  // Drops the pending events the predicate picks, keeping the order of the others.
  template <typename Predicate>
  void erase_pending_if(Predicate predicate) {
    std::erase_if(pending_, predicate);
  }

  const std::deque<QueuedEvent>& history() const { return history_; }
  const std::vector<PendingEvent>& pending() const { return pending_; }

 private:
  struct Seen {};
  struct RepeatRecord {
    double last_taken;
    int count;
  };

  int chain_count(std::u16string_view chain) const;

  std::deque<QueuedEvent> history_;
  std::vector<PendingEvent> pending_;
  FifoTable<Seen> seen_ids_;
  FifoTable<int> chain_counts_;
  FifoTable<RepeatRecord> repeats_;
};

}  // namespace pimlet
