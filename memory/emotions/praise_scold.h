#pragma once

// Praise and scolding move the companion's feelings at once, without waiting for the model's appraisal.
// A spoken utterance can still be revised after it was first heard, so each utterance keeps what its cues
// really did, and a later cue for it applies only the difference.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/emotions/emotion_levels.h"

namespace pimlet {

struct PraiseScoldCue {
  std::u16string kind;  // "praise", "scold", or "revised" in what applying a cue gives
  NamedLevels effects;  // emotion name and delta, each name at most once

  // Both absent, or the same kind and the same effects pairwise; a NaN delta equals nothing.
  static bool equal(const std::optional<PraiseScoldCue>& a, const std::optional<PraiseScoldCue>& b);
};

struct PraiseScoldRecord {
  std::u16string key;  // the utterance's interaction key
  std::optional<PraiseScoldCue> cue;
  NamedLevels applied;  // the total change this utterance's cues really made, per emotion
};

inline constexpr std::size_t praise_scold_record_limit = 128;

std::optional<PraiseScoldCue> classify_praise_scold(std::u16string_view words);

// Absent when the cue equals the one already applied for the key; otherwise levels become the nine clamped
// emotions moved by the difference, and the result holds the requested changes ("revised" for no cue).
// records is kept oldest first and at most praise_scold_record_limit long.
std::optional<PraiseScoldCue> apply_praise_scold(std::vector<PraiseScoldRecord>& records, std::u16string_view key,
                                                 const std::optional<PraiseScoldCue>& cue, NamedLevels& levels);

}  // namespace pimlet
