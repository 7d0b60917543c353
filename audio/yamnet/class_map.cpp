/*
 * Turns a class map file into 521 display names, keeps the session's sound events (named groups of
 * class indices) with their thresholds, and pools a 521-score vector into per-event maxima and the
 * eight best classes. add_events and set_events replace the events. set_thresholds merges
 * thresholds by name, and resolve_thresholds then matches them to event positions. So per-event
 * thresholds follow the current event order only after resolve_thresholds runs. pool_scores checks
 * all of its input before writing into the map's PooledScores scratch.
 */
#include "audio/yamnet/class_map.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "text/ascii_text.h"

namespace pimlet::yamnet {
namespace {

// The vocal groups every session starts with, by class index.
std::vector<SoundEvent> vocal_groups() {
  return {{"laugh", {13, 15, 16, 17}}, {"scream", {11, 6, 9}},    {"sigh", {23, 36, 40, 37}},
          {"hmm", {32, 490}},          {"wow", {39, 8, 479, 61}}, {"growl", {74, 33, 105}}};
}

// The name is the rest of the row after the second comma, trimmed. If it holds a quote, only the
// text between the first and last quote is kept, so commas inside a quoted name survive:
// 3,id,"Baby cry, infant cry" gives Baby cry, infant cry.
std::string name_of_row(const std::string& row) {
  const std::size_t first = row.find(',');
  const std::size_t second = first == std::string::npos ? first : row.find(',', first + 1);
  if (second == std::string::npos) throw std::runtime_error("invalid class map row");
  std::string field = trim(std::string_view(row).substr(second + 1));
  const std::size_t open = field.find('"');
  if (open == std::string::npos) return field;
  const std::size_t close = field.rfind('"');
  return field.substr(open + 1, close > open ? close - open - 1 : 0);
}

// Rounds half to even on thousandths of the widened float. 0.0625f gives 62.5, whose floor 62 is
// even, so 0.062; 0.1875f gives 187.5, whose floor 187 is odd, so 0.188.
double rounded_to_thousandths(float score) {
  const double v = static_cast<double>(score) * 1000.0;
  double r = std::floor(v);
  const double rest = v - r;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r / 1000.0;
}

}  // namespace

std::string trim(std::string_view text) { return std::string(trim_ascii(text)); }

std::string normalize_name(std::string_view text) { return ascii_lower(trim_ascii(text)); }

// The first line is a header and is skipped unread; blank lines and lone carriage-return lines are
// skipped too. Only exactly kClasses rows return; one row more throws at once, before the rest is
// read.
std::vector<std::string> read_class_map(const char* path) {
  if (path == nullptr) throw std::invalid_argument("missing class map");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open class map");
  std::vector<std::string> names;
  std::string line;
  if (std::getline(in, line)) {
    while (std::getline(in, line)) {
      if (line.empty() || line == "\r") continue;
      names.push_back(name_of_row(line));
      if (names.size() > static_cast<std::size_t>(kClasses)) throw std::runtime_error("oversized class map");
    }
  }
  if (names.size() != static_cast<std::size_t>(kClasses)) throw std::runtime_error("incomplete class map");
  return names;
}

// normalized_names_ stays index-aligned with names_, so add_events can turn a matched position
// straight into a class index. thresholds_ is still empty here, so every event threshold starts at
// 1.0.
ClassMap::ClassMap(std::vector<std::string> names) {
  if (names.size() != static_cast<std::size_t>(kClasses)) throw std::invalid_argument("expected 521 class names");
  names_ = std::move(names);
  normalized_names_.reserve(names_.size());
  for (const std::string& n : names_) normalized_names_.push_back(normalize_name(n));
  set_events(vocal_groups());
  resolve_thresholds();
}

// finger_snap_index_ ends on the last event with that name. event_thresholds_ is left as it was.
void ClassMap::set_events(std::vector<SoundEvent> events) {
  events_ = std::move(events);
  pooled_.event_scores.assign(events_.size(), 0.0f);
  pooled_.top_count = 0;
  pooled_.transient = false;
  has_finger_snap_ = false;
  for (std::size_t i = 0; i < events_.size(); ++i)
    if (events_[i].name == "finger_snap") {
      finger_snap_index_ = i;
      has_finger_snap_ = true;
    }
}

void ClassMap::add_events(const std::vector<EventSpec>& specs) {
  if (specs.size() > static_cast<std::size_t>(kClasses)) throw std::invalid_argument("too many sound events");
  std::vector<SoundEvent> kept;
  for (const EventSpec& spec : specs) {
    SoundEvent event{spec.name, {}};
    for (const ClassSelector& selector : spec.selectors) {
      std::optional<std::uint64_t> index;
      if (const double* number = std::get_if<double>(&selector)) {
        if (!std::isfinite(*number)) throw std::invalid_argument("nonfinite class index");
        const double whole = std::trunc(*number);
        if (whole < -kClasses || whole >= kClasses) throw std::out_of_range("class index");
        index = static_cast<std::uint64_t>(whole < 0 ? whole + kClasses : whole);
      } else {
        const std::string wanted = normalize_name(std::get<std::string>(selector));
        for (std::size_t c = 0; c < normalized_names_.size(); ++c)
          if (normalized_names_[c] == wanted) index = c;  // the last match wins
      }
      if (index && std::find(event.classes.begin(), event.classes.end(), *index) == event.classes.end())
        event.classes.push_back(*index);
    }
    if (event.classes.empty()) continue;
    for (const SoundEvent& k : kept)
      if (k.name == event.name) throw std::invalid_argument("duplicate event name");
    kept.push_back(std::move(event));
  }
  if (!kept.empty()) set_events(std::move(kept));
}

// Checks every value, then merges into a copy, so a refused call keeps the old thresholds. A
// repeated name keeps its last value, and the size limit counts old names too.
void ClassMap::set_thresholds(const std::vector<std::pair<std::string, double>>& thresholds) {
  for (const auto& [name, value] : thresholds)
    if (!std::isfinite(value)) throw std::invalid_argument("nonfinite sound threshold");
  auto copy = thresholds_;
  for (const auto& [name, value] : thresholds) copy[name] = value;
  if (copy.size() > static_cast<std::size_t>(kClasses)) throw std::invalid_argument("too many sound thresholds");
  thresholds_ = std::move(copy);
  resolve_thresholds();
}

// Events without a threshold of their own get 1.0. The finger_snap threshold is found by name even
// when no event has that name. The record's detections and pooled pointer are cleared.
void ClassMap::resolve_thresholds() {
  event_thresholds_.assign(kClasses, 1.0);
  for (std::size_t i = 0; i < events_.size() && i < event_thresholds_.size(); ++i) {
    const auto it = thresholds_.find(events_[i].name);
    if (it != thresholds_.end()) event_thresholds_[i] = it->second;
  }
  const auto snap = thresholds_.find("finger_snap");
  finger_snap_threshold_ = snap == thresholds_.end() ? std::nullopt : std::optional<double>(snap->second);
  record_.detected_count = 0;
  record_.pooled = nullptr;
}

const PooledScores& pool_scores(ClassMap& map, View scores) {
  if (scores.data == nullptr || scores.count != static_cast<std::uint64_t>(kClasses))
    throw std::invalid_argument("expected 521 scores");
  for (std::uint64_t i = 0; i < scores.count; ++i)
    if (!std::isfinite(scores.data[i])) throw std::invalid_argument("nonfinite score");
  const auto& events = map.events();
  // Checked before anything is written, so a refused call leaves the last results in place.
  for (const SoundEvent& event : events) {
    if (event.classes.empty()) throw std::invalid_argument("empty class group");
    for (const std::uint64_t c : event.classes)
      if (c >= scores.count) throw std::out_of_range("class index");
  }
  PooledScores& pooled = map.pooled();
  // transient is cleared, but transient_score keeps its old value.
  pooled.transient = false;
  for (std::size_t e = 0; e < events.size(); ++e) {
    const auto& classes = events[e].classes;
    float best = scores.data[classes[0]];
    for (std::size_t k = 1; k < classes.size(); ++k)
      if (scores.data[classes[k]] > best) best = scores.data[classes[k]];
    pooled.event_scores[e] = best;
  }
  std::array<std::uint16_t, kClasses> order;
  for (int i = 0; i < kClasses; ++i) order[i] = static_cast<std::uint16_t>(i);
  // Ties go to the lower index, so if classes 4 and 9 share the best score, 4 ranks first. Only
  // the first kTopClasses entries of top are rewritten.
  std::partial_sort(order.begin(), order.begin() + kTopClasses, order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return scores.data[a] > scores.data[b] || (scores.data[a] == scores.data[b] && a < b);
  });
  for (std::size_t i = 0; i < kTopClasses; ++i)
    pooled.top[i] = {order[i], rounded_to_thousandths(scores.data[order[i]])};
  pooled.top_count = kTopClasses;
  return pooled;
}

}  // namespace pimlet::yamnet
