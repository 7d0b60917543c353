// What the game host's source files share: its fixed texts and limits, and the readers and guard they
// all use. Include only from game/host/game_host*.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "game/host/game_host.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

constexpr std::string_view kProtocol = "pimlet-game/1";
constexpr std::string_view kBusy = "The local companion is busy or still waking.";
constexpr std::string_view kRecovering = "Pimlet is recovering from the last handoff. Retrying shortly.";
constexpr std::string_view kNoLease = "Cannot acquire model";
constexpr std::string_view kNoSessionId = "No secure random numbers for a session id.";
constexpr double kRetryDelayMs = 15000;
constexpr double kThrottleMs = 30000;
constexpr std::size_t kWebPromptAsset = 9;
constexpr std::size_t kOfficePromptAsset = 10;
constexpr std::size_t kAudioRequestLimit = 32;
constexpr double kHelloTimeoutMs = 5000;
constexpr double kSilenceLimitMs = 3000;
constexpr double kPingIntervalMs = 1000;
constexpr double kModelHeartbeatMs = 5000;
constexpr double kActivePollMs = 10;
constexpr double kReleaseWaitMs = 5000;
constexpr double kReturnGreetingWaitMs = 2500;
constexpr double kVisitResultLifeMs = 60000;
constexpr double kCaptureWaitMs = 150;
constexpr std::size_t kCaptureWaiterLimit = 32;
constexpr double kSpeakingTimeoutMs = 60000;

// Malformed text yields a JSON null instead of an exception, so callers test is_object before
// reading members.
template <class Json>
Json parse_or_null(std::string_view text) {
  try {
    return parse_json<Json>(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Returns an empty string for a non-object, a missing key or a non-string value, so "" also means
// absent.
template <class Json>
std::string string_member(const Json& message, const char* key) {
  if (!message.is_object()) return {};
  const auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->template get<std::string>() : std::string();
}

// Must only be called inside a catch block: `throw;` with no active exception calls
// std::terminate.
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Only a real JSON boolean counts; a string such as "true" gives the fallback.
template <class Json>
bool bool_member(const Json& message, const char* key, bool fallback) {
  if (!message.is_object()) return fallback;
  const auto found = message.find(key);
  return found != message.end() && found->is_boolean() ? found->template get<bool>() : fallback;
}

}  // namespace

// Swallows every exception from the operation. It logs the failure under its label and reports it
// to a live, not-ended client through relay_error. If that report also throws, the second error is
// only logged, so nothing leaves this method.
template <class Operation>
void GameHost::guarded(std::string_view what, double now, Operation&& operation) {
  try {
    operation();
  } catch (...) {
    const std::string reason = current_exception_text();
    log(std::string(what) + " failed: " + reason);
    try {
      if (client_ && !client_->ended) relay_error(reason, now);
    } catch (...) {
      log("game_error not sent: " + current_exception_text());
    }
  }
}

// The same guard without the relay: the failure is logged with its area, and the result tells
// whether the operation completed.
template <class Operation>
bool GameHost::step(std::string_view area, std::string_view what, Operation&& operation) {
  try {
    operation();
    return true;
  } catch (...) {
    log(std::string(area) + ": " + std::string(what) + " failed: " + current_exception_text());
    return false;
  }
}

}  // namespace pimlet
