#pragma once

// What each voice session's sound classifier listens for: six vocal groups, ten named events, their
// thresholds and the activity gate.

#include <memory>
#include <string>
#include <vector>

#include "audio/yamnet/class_map.h"
#include "audio/yamnet/worker.h"

namespace pimlet::win {

struct VoiceStack;

// Throws the class map's errors ("expected 521 class names", ...).
yamnet::ClassMap sound_class_map(std::vector<std::string> class_names);

// One session's classifier worker (its thread starts here) over the stack's model; the stack must
// outlive it. Runs of different sessions take turns on the model.
std::unique_ptr<yamnet::Worker> vocal_of(VoiceStack& stack);

}  // namespace pimlet::win
