#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace pimlet::pocket {

// Maps a segment's mood onto the voice samples present and the synthesiser's emotions.
class Policy {
 public:
  struct Settings {
    std::unordered_set<std::string> available;  // voice sample file names present
    std::string default_voice;                  // the classic neutral voice
    std::string style;                          // "classic", "expressive" or "dramatic"
    bool steering = false;
  };

  struct Options {
    std::string mood;
    std::optional<std::string> emotion;
    std::optional<double> intensity;
    std::optional<double> seed;
  };

  // One speech job: either synthesis with a cloned voice, or a scripted clip.
  struct Plan {
    std::string text;
    std::string key;
    std::string voice;
    std::string mood;
    std::string emotion;
    double intensity = 0.0;
    double seed = 0.0;
    bool has_seed = false;
    bool clip = false;
  };

  // Whether a scripted clip is stored under a clip key.
  using ClipLookup = std::function<bool(const std::string& key)>;

  static constexpr int kStyles = 3;
  static constexpr int kMoods = 6;

  explicit Policy(Settings settings);

  // The plan of one segment, or nothing when no text is left to speak once markdown is gone.
  // Throws std::invalid_argument on an emotion, intensity or seed out of range.
  std::optional<Plan> plan(std::string_view text, const Options& options, const ClipLookup& has_clip) const;

  const std::string& voice(int style, int mood) const { return voices_[style][mood]; }
  std::int32_t style_index() const { return style_index_; }
  bool steering() const { return steering_; }

 private:
  std::unordered_set<std::string> available_;
  std::string default_voice_;
  std::string style_;
  bool steering_;
  std::array<std::array<std::string, kMoods>, kStyles> voices_;
  std::int32_t style_index_ = 0;
};

}  // namespace pimlet::pocket
