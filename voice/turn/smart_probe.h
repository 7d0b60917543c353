#pragma once

// What a SmartTurn probe carries from its capture to its answer, and how a score reaches the session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "ear/pcm/audio_buffer_pool.h"

namespace pimlet {

struct SmartProbe {
  std::uint32_t status = 0;  // 0 nothing captured, 1 no free pool slot, 2 captured
  std::uint64_t probe_id = 0;
  std::uint64_t turn = 0;
  std::uint64_t pause_identity = 0;
  std::uint64_t index = 0;
  double at = 0;
  double request_silence = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<audio::AudioBlock> audio;
};

// How the host names the probe when it answers.
struct ProbeKey {
  std::uint64_t probe_id = 0;
  std::uint64_t turn = 0;
  std::uint64_t pause_identity = 0;
  std::uint64_t index = 0;
  double at = 0;
  double request_silence = 0;
};

inline ProbeKey probe_key(const SmartProbe& p) {
  return {p.probe_id, p.turn, p.pause_identity, p.index, p.at, p.request_silence};
}

struct SmartScore {
  double probability = 0;  // NaN when the worker gave no score
  double speech_ms = 0;
  std::optional<double> worker_ms;
  std::optional<double> inference_ms;
  std::optional<double> inference_speech_ms;
  std::string_view model;
};

struct SmartScoreEvent {
  std::uint64_t turn = 0;
  std::optional<double> p_complete;
  std::optional<double> effective;
  std::uint64_t probe = 0;
  std::uint64_t probes = 0;
  double silence_ms = 0;
  double request_silence_ms = 0;
  double rtt_ms = 0;
  double at = 0;
  std::optional<double> worker_ms;
  std::optional<double> inference_ms;
  std::optional<double> inference_speech_ms;
  std::string_view model;
};

struct SmartScoreCallbacks {
  std::function<double()> clock;
  std::function<void(const SmartScoreEvent&)> on_score;
  std::function<void(std::string_view, double)> on_log;
  std::function<void(double)> after_score;  // the turn loop's endpoint tick
};

}  // namespace pimlet
