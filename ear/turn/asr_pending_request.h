#pragma once

#include <cstdint>
#include <string_view>

namespace pimlet {

// Names carried by the page events: 0 rolling, 1 pause_probe, 2 endpoint_tail, 3 speculative_timeout.
using AsrRequestKind = std::int32_t;
inline constexpr AsrRequestKind kAsrRolling = 0;
inline constexpr AsrRequestKind kAsrPauseProbe = 1;
inline constexpr AsrRequestKind kAsrEndpointTail = 2;
inline constexpr AsrRequestKind kAsrSpeculativeTimeout = 3;

std::string_view asr_request_kind_name(AsrRequestKind kind);

// The one request a turn's result state waits for.
struct AsrPendingRequest {
  std::uint64_t identity = 0;
  std::uint64_t revision = 0;
  AsrRequestKind kind = kAsrRolling;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;  // exclusive
  double request_ms = 0.0;
  bool continuation = false;
  std::uint64_t turn_counter = 0;
};

}  // namespace pimlet
