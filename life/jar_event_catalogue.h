#pragma once

// How the companion treats each kind of jar event: whether it may remark on it, whether it cuts into a
// reply, how long repeats are ignored, how long it stays worth a remark, and how urgent it is.

#include <string_view>

namespace pimlet {

struct JarEventInfo {
  bool speakable = true;     // may be queued for a remark; otherwise only recorded
  bool interrupts = false;   // may cut into a reply being spoken
  double repeat_window = 0;  // ms after a take in which repeats of its group are not queued
  std::u16string_view name;  // repeat group, shared by related kinds; may be empty
  double lifetime = 0;       // ms a queued event stays due
  int priority = 1;          // 0 low to 3 urgent
};

// The row of exactly this kind, else the default (speakable, window 10000 ms, lifetime 30000 ms,
// priority 1). The reference lives as long as the process.
const JarEventInfo& jar_event_info(std::u16string_view kind);

// The human acted on one of the jar's objects: "ball.kicked", "snack.thrown" or "bowl.filled".
bool is_object_interaction(std::u16string_view kind);

}  // namespace pimlet
