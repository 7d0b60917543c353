#pragma once

// The companion's eight emotions and trust: the record kept between turns, the named level lists the
// levels travel in, and the words that describe them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

// Levels in [0, 1], in the fixed order every list below is built in.
struct EmotionState {
  double fear = 0.28;
  double irritation = 0.34;
  double pride = 0.75;
  double curiosity = 0.72;
  double playfulness = 0.12;
  double sadness = 0;
  double affection = 0.04;
  double awe = 0.12;
  double trust = 0.08;
};

struct NamedLevel {
  std::u16string name;
  double level = 0;
};
using NamedLevels = std::vector<NamedLevel>;
using NamedValue = NamedLevel;

// The value of the first entry with exactly this name.
std::optional<double> find_named_value(const NamedLevels& levels, std::u16string_view name);

// The nine names in the fixed order, each with a finite level in [0, 1]; a missing or non-finite level
// takes its default, other names are dropped.
NamedLevels clamp_emotions(const NamedLevels& values);

// Moves each emotion by at most 0.25 and trust by at most 0.025; levels must hold all nine names.
void apply_emotion_steps(NamedLevels& levels, const NamedLevels& deltas);

// The feeling phrase quoted in prompts, e.g. "proud and curious, a little irritated and wary".
std::u16string describe_emotions(const NamedLevels& values);

// {"name":level,...} in list order, non-finite levels as null.
std::u16string emotion_levels_json(const NamedLevels& values);

// The canonical feeling name of a word the model used, or empty text.
std::u16string normalize_emotion_name(std::u16string_view word);

// "a", "a and b", "a, b, and c".
std::u16string join_with_and(const std::vector<std::u16string>& words);

// True for the eight emotion names (not trust, not the other recognised feelings).
bool is_emotion_name(std::u16string_view name);

EmotionState make_emotion_state(const NamedLevels& levels);
NamedLevels emotion_state_list(const EmotionState& state);
// Keys in ascending byte order; a repeated name keeps its later value.
nlohmann::json named_values_to_json(const NamedLevels& values);
EmotionState emotion_state_from_list(const NamedLevels& values);

}  // namespace pimlet
