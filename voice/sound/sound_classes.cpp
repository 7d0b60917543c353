/*
 * Describes what a session's sound classifier detects and connects it to the stack's shared YAMNet
 * model. sound_class_map turns two static tables into a yamnet::ClassMap: vocal groups that select
 * model classes by number and named events that select them by class name, each with a threshold,
 * plus a fixed activity gate. vocal_of wraps the model in a classifier closure that takes the
 * stack's YAMNet lock and copies the scores into a buffer owned by the closure, then starts a
 * worker over the map and that classifier.
 */
#include "voice/sound/sound_classes.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "audio/yamnet/model.h"
#include "voice/stack/voice_stack.h"

namespace pimlet::win {
namespace {

struct Group {
  const char* name;
  std::vector<double> classes;
  double threshold;
};

struct Named {
  const char* name;
  std::vector<std::string> classes;
  double threshold;
};

const std::vector<Group>& vocal_groups() {
  static const std::vector<Group> groups = {
      {"laugh", {13, 15, 16, 17}, 0.3}, {"scream", {11, 6, 9}, 0.3},     {"sigh", {23, 36, 40, 37}, 0.1},
      {"hmm", {32, 490}, 0.15},         {"wow", {39, 8, 479, 61}, 0.12}, {"growl", {74, 33, 105}, 0.15},
  };
  return groups;
}

const std::vector<Named>& named_events() {
  static const std::vector<Named> events = {
      {"whistle", {"Whistling", "Whistle"}, 0.55},
      {"snap", {"Finger snapping"}, 0.5},
      {"clap", {"Clapping", "Applause"}, 0.5},
      {"burp", {"Burping, eructation"}, 0.5},
      {"fart", {"Fart"}, 0.5},
      {"bark", {"Bark"}, 0.65},
      {"meow", {"Meow"}, 0.65},
      {"siren", {"Siren"}, 0.85},
      {"music", {"Music"}, 0.5},
      {"speech", {"Speech"}, 0.5},
  };
  return events;
}

}  // namespace

yamnet::ClassMap sound_class_map(std::vector<std::string> class_names) {
  yamnet::ClassMap map(std::move(class_names));
  map.set_gate(yamnet::GateSettings{0.0012, 0.02, 6.0});

  std::vector<std::pair<std::string, double>> vocal;
  for (const Group& g : vocal_groups()) vocal.emplace_back(g.name, g.threshold);
  map.set_thresholds(vocal);
  map.resolve_thresholds();

  std::vector<yamnet::EventSpec> specs;
  for (const Group& g : vocal_groups()) {
    yamnet::EventSpec spec{g.name, {}};
    for (double c : g.classes) spec.selectors.emplace_back(c);
    specs.push_back(std::move(spec));
  }
  for (const Named& n : named_events()) {
    yamnet::EventSpec spec{n.name, {}};
    for (const std::string& c : n.classes) spec.selectors.emplace_back(c);
    specs.push_back(std::move(spec));
  }
  // Each event gets every selector from its group or name list, vocal groups first and named
  // events after them.
  map.add_events(specs);
  map.resolve_thresholds();

  std::vector<std::pair<std::string, double>> named;
  for (const Named& n : named_events()) named.emplace_back(n.name, n.threshold);
  map.set_thresholds(named);
  map.resolve_thresholds();
  return map;
}

std::unique_ptr<yamnet::Worker> vocal_of(VoiceStack& stack) {
  VoiceStack* s = &stack;
  // The view lasts only until the model's next call, so the scores are copied out under the lock.
  auto scores = std::make_shared<std::array<float, yamnet::kClasses>>();
  // Each call overwrites the same scores array, so a returned View stays valid only until this
  // classifier's next call; the lock belongs to the stack, so sessions sharing the model take
  // turns.
  yamnet::Classifier classify = [s, scores](yamnet::View waveform) {
    std::lock_guard lock(s->yamnet_mutex);
    const yamnet::View out = s->yamnet->classify(waveform);
    // Scores beyond kClasses are dropped, and because the view carries n, a shorter output never
    // exposes values left over from an earlier call.
    const std::size_t n = std::min<std::size_t>(out.count, scores->size());
    std::copy_n(out.data, n, scores->begin());
    return yamnet::View{scores->data(), n};
  };
  return std::make_unique<yamnet::Worker>(sound_class_map(stack.class_names), std::move(classify));
}

}  // namespace pimlet::win
