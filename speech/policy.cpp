/*
 * Turns a text segment and its mood options into a speech plan. The constructor fills a
 * style-by-mood table of voice sample names from the files present and fixes the style index.
 * plan() either sends the segment to a stored scripted clip, or picks a voice from that table plus
 * an emotion and intensity and validates them. The table is fixed after construction, so plan()
 * only reads it.
 */
#include "speech/policy.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "speech/speech_text.h"

namespace pimlet::pocket {
namespace {

// One row per mood: the name matched against options.mood, and the emotion and intensity used as
// defaults. Row 0 is the fallback for unknown moods and whenever steering is off.
struct MoodRow {
  std::string_view mood;
  std::string_view emotion;  // with steering on
  double intensity;          // with steering on
};

// Index order is shared with the voice table.
constexpr MoodRow kMoodRows[Policy::kMoods] = {
    {"neutral", "neutral", 0.0}, {"angry", "angry", 0.9},    {"annoyed", "angry", 0.5},
    {"happy", "happy", 0.9},     {"playful", "happy", 0.45}, {"quiet", "sad", 0.75},
};

// Style 0 uses bare names, so for example style 1 with mood angry gives "pimlet-x-angry.wav".
constexpr std::string_view kStylePrefixes[Policy::kStyles] = {"", "x-", "d-"};

// The only emotions plan() accepts; any other emotion throws.
constexpr std::string_view kEngineEmotions[] = {"neutral", "angry", "happy", "disgust", "fear", "sad"};

// Largest integer a double holds exactly; seeds travel as doubles through the page's JSON.
constexpr double kMaxSeed = 9007199254740991.0;

std::string sample_name(std::string_view prefix, std::string_view mood) {
  std::string name = "pimlet-";
  name += prefix;
  name += mood;
  name += ".wav";
  return name;
}

bool is_engine_emotion(std::string_view emotion) {
  for (const auto known : kEngineEmotions) {
    if (emotion == known) return true;
  }
  return false;
}

}  // namespace

Policy::Policy(Settings settings)
    : available_(std::move(settings.available)),
      default_voice_(std::move(settings.default_voice)),
      style_(std::move(settings.style)),
      steering_(settings.steering) {
  // The classic neutral cell is always the default voice, so the loop starts that row at mood 1.
  // Cells whose file is absent stay empty.
  voices_[0][0] = default_voice_;
  for (int s = 0; s < kStyles; ++s) {
    for (int m = s == 0 ? 1 : 0; m < kMoods; ++m) {
      std::string name = sample_name(kStylePrefixes[s], kMoodRows[m].mood);
      if (available_.contains(name)) voices_[s][m] = std::move(name);
    }
  }
  // A family without its own neutral voice borrows the whole row of the family before it.
  if (voices_[1][0].empty()) voices_[1] = voices_[0];
  if (voices_[2][0].empty()) voices_[2] = voices_[1];

  if (style_ == "classic") {
    style_index_ = 0;
  } else if (style_ == "expressive") {
    style_index_ = 1;
  } else {
    // Any style other than the two named ones, an empty string included, selects index 2.
    style_index_ = 2;
  }

  // This runs after the rows are borrowed. A dramatic row copied from an earlier family gets the
  // dramatic angry sample, or its raw variant, only where the copied cell is empty.
  if (voices_[2][1].empty()) {
    if (available_.contains("pimlet-d-angry.wav")) {
      voices_[2][1] = "pimlet-d-angry.wav";
    } else if (available_.contains("pimlet-d-angry-raw.wav")) {
      voices_[2][1] = "pimlet-d-angry-raw.wav";
    }
  }
}

std::optional<Policy::Plan> Policy::plan(std::string_view text, const Options& options,
                                         const ClipLookup& has_clip) const {
  Plan plan;
  plan.text = strip_speech_markdown(text);
  if (plan.text.empty()) return std::nullopt;
  plan.key = clip_key(plan.text, options.mood);

  // A stored clip wins over synthesis. The voice names the clip's mood, and no emotion, intensity
  // or seed is set or checked.
  if (has_clip && has_clip(plan.key)) {
    plan.voice = "pimlet:" + options.mood;
    plan.mood = options.mood;
    plan.clip = true;
    return plan;
  }

  // The index stays 0 (neutral) for an unknown mood, and also for a known mood whose cell in the
  // chosen style is empty. For example, "quiet" with no sample in that row speaks neutral.
  int index = 0;
  for (int m = 1; m < kMoods; ++m) {
    if (options.mood == kMoodRows[m].mood) {
      if (!voices_[style_index_][m].empty()) index = m;
      break;
    }
  }
  plan.mood = kMoodRows[index].mood;
  plan.voice = voices_[style_index_][index];

  // With steering off, the neutral row supplies the defaults (neutral, 0.0), so only explicit
  // options can ask for an emotion, and the final check rejects that.
  const MoodRow& row = kMoodRows[steering_ ? index : 0];
  plan.emotion = options.emotion ? *options.emotion : std::string(row.emotion);
  plan.intensity = options.intensity ? *options.intensity : row.intensity;
  if (options.seed) {
    plan.seed = *options.seed;
    plan.has_seed = true;
  }

  if (!is_engine_emotion(plan.emotion) || !std::isfinite(plan.intensity) || plan.intensity < 0.0 ||
      plan.intensity > 1.2) {
    throw std::invalid_argument("Invalid Pocket emotion or intensity (expected 0 to 1.2)");
  }
  if (plan.has_seed &&
      (!std::isfinite(plan.seed) || plan.seed < 0.0 || plan.seed > kMaxSeed || std::trunc(plan.seed) != plan.seed)) {
    throw std::invalid_argument("Invalid Pocket sampling seed");
  }
  // An explicit neutral emotion, or a zero intensity, still passes with steering off.
  if (!steering_ && plan.emotion != "neutral" && plan.intensity > 0.0) {
    throw std::invalid_argument("Pocket steering is disabled");
  }
  return plan;
}

}  // namespace pimlet::pocket
