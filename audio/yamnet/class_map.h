#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/yamnet/model.h"

namespace pimlet::yamnet {

// A named sound event: the classes whose best score is the event's score.
struct SoundEvent {
  std::string name;
  std::vector<std::uint64_t> classes;  // each below 521, no duplicates, in order of first appearance
};

struct TopClass {
  std::uint64_t index = 0;
  double score = 0;  // rounded to 3 decimals
};

inline constexpr std::size_t kTopClasses = 8;

struct PooledScores {
  std::vector<float> event_scores;
  std::array<TopClass, kClasses> top{};
  std::uint64_t top_count = 0;
  float transient_score = 0;
  bool transient = false;
};

struct GateSettings {
  double rms_floor = 0, peak_floor = 0, crest_ratio = 0;
};

// A class display name or a class index.
using ClassSelector = std::variant<std::string, double>;

struct EventSpec {
  std::string name;
  std::vector<ClassSelector> selectors;
};

// What one request step of the worker found; rewritten by every step.
struct ScoreRecord {
  bool gated = false;
  bool has_classifier = false;
  double rms = 0;
  double classify_ms = 0;
  std::uint64_t window_samples = 0;
  const PooledScores* pooled = nullptr;  // null when nothing was classified
  std::array<std::uint64_t, kClasses> detected{};
  std::uint64_t detected_count = 0;
};

// The 521 class names, the session's sound events with their thresholds, the activity gate and the
// scratch of the last pooling. Built on the voice input's thread, then used by one worker only.
class ClassMap {
 public:
  // Exactly 521 names ("expected 521 class names"); installs the six vocal groups.
  explicit ClassMap(std::vector<std::string> names);

  void set_events(std::vector<SoundEvent> events);
  // Resolves the selectors of each spec; specs that match no class are dropped, and when none is
  // left the events stay as they were.
  void add_events(const std::vector<EventSpec>& specs);
  void set_thresholds(const std::vector<std::pair<std::string, double>>& thresholds);
  void resolve_thresholds();

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& normalized_names() const { return normalized_names_; }
  const std::vector<SoundEvent>& events() const { return events_; }
  const std::vector<double>& event_thresholds() const { return event_thresholds_; }
  std::optional<std::uint64_t> finger_snap_event() const {
    return has_finger_snap_ ? std::optional<std::uint64_t>(finger_snap_index_) : std::nullopt;
  }
  std::optional<double> finger_snap_threshold() const { return finger_snap_threshold_; }
  const std::optional<GateSettings>& gate() const { return gate_; }
  void set_gate(std::optional<GateSettings> gate) { gate_ = gate; }

  PooledScores& pooled() { return pooled_; }
  ScoreRecord& record() { return record_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> normalized_names_;
  std::vector<SoundEvent> events_;
  std::uint64_t finger_snap_index_ = 0;
  bool has_finger_snap_ = false;
  PooledScores pooled_;
  std::optional<GateSettings> gate_;
  std::map<std::string, double, std::less<>> thresholds_;
  std::vector<double> event_thresholds_;
  std::optional<double> finger_snap_threshold_;
  ScoreRecord record_;
};

// The 521 display names of a class map file (a header line, then rows whose third field is the name).
std::vector<std::string> read_class_map(const char* path);

// Event scores (the best class of each event) and the eight best classes, held in the class map.
const PooledScores& pool_scores(ClassMap& map, View scores);

std::string trim(std::string_view text);
// Trimmed, with A-Z lowered; other bytes unchanged.
std::string normalize_name(std::string_view text);

}  // namespace pimlet::yamnet
