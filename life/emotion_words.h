#pragma once

// The words feelings turn into: the mood that colours the next reply, the speech style of one spoken
// segment, the relationship stage for a bond value, the note for praise or scolding, and the plain
// "good dog" praise test. The emotion record itself lives with the emotion levels.

#include <optional>
#include <string>
#include <string_view>

#include "memory/emotions/emotion_levels.h"

namespace pimlet {

struct SpeechStyle {
  std::u16string style;
  std::optional<std::u16string> emotion;  // absent when the wording does not override the voice
  std::optional<double> intensity;
};

struct RelationshipStage {
  std::u16string_view label;
  std::u16string_view description;  // lives as long as the process
};

// Once reached, a mood holds until its level falls 0.04 below the threshold that gave it.
std::u16string choose_mood(const EmotionState& state, std::u16string_view current_mood);

// Comfort and apology are spoken quietly whatever mood was asked for.
SpeechStyle mood_for_reply_text(std::u16string_view requested_mood, std::u16string_view reply_text,
                                std::u16string_view human_words);

RelationshipStage relationship_stage(double bond);

// The reply note for "praise" or "scold"; empty for any other kind.
std::u16string_view praise_scold_text(std::u16string_view kind);

// The whole utterance is the praise, at most followed by the companion's name.
bool is_good_dog_praise(std::u16string_view words);

}  // namespace pimlet
