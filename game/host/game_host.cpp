#include "game/host/game_host.h"
#include "game/host/office_runtime.h"

#include "game/host/cubicle_names.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/random.h"
#include "text/embedded_asset.h"
#include "text/js_string.h"
#include "text/json_parse.h"
#include "transport/game_link.h"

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

template <class Json>
Json parse_or_null(std::string_view text) {
  try {
    return parse_json<Json>(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

template <class Json>
std::string string_member(const Json& message, const char* key) {
  if (!message.is_object()) return {};
  const auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->template get<std::string>() : std::string();
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

double system_random(const std::function<bool(void*, std::size_t)>& random_bytes) {
  std::uint8_t bytes[4] = {};
  if (!random_bytes(bytes, sizeof bytes)) throw std::runtime_error("No system random numbers.");
  const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                              std::uint32_t{bytes[3]} << 24;
  return value * 0x1p-32;
}

}  // namespace

std::string make_session_id(const std::function<bool(void*, std::size_t)>& random_bytes) {
  std::uint8_t b[16] = {};
  if (!random_bytes || !random_bytes(b, sizeof b)) return {};
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 36);
}

bool replace_mood_line(std::u16string& text, std::u16string_view line) {
  static constexpr std::u16string_view kMood = u"mood=";
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(u'\n', start), text.size());
    if (std::u16string_view(text).substr(start, end - start).starts_with(kMood)) {
      text.replace(start, end - start, line);
      return true;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return false;
}

GameHost::GameHost(GameCompanion& companion, Options options) : companion_(companion), options_(std::move(options)) {
  if (!options_.random_bytes) options_.random_bytes = &platform::fill_random;
  if (!options_.random) options_.random = [bytes = options_.random_bytes] { return system_random(bytes); };
  if (!options_.log) options_.log = [](std::string_view) {};
}

GameHost::~GameHost() = default;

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

void GameHost::raise_clock(double now) { clock_ = std::max(clock_, now); }

void GameHost::log(std::string_view line) const { options_.log(line); }

void GameHost::send_to(std::uint64_t peer, nlohmann::json message, double now) {
  if (link_ == nullptr) return;
  if (!message.contains("at")) message["at"] = now;
  link_->send_text(peer, json_text(message));
}

std::string GameHost::json_text(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void GameHost::relay(Client& client, nlohmann::json message, double now) {
  if (client.ended) return;
  const std::string type = string_member(message, "type");
  if (type == "assistant_speaking") {
    const auto active = message.find("active");
    client.assistant_active = active != message.end() && active->is_boolean() && active->get<bool>();
    if (link_ != nullptr)
      link_->to_voice_endpoint(json_text({{"type", "assistant_speaking"}, {"active", client.assistant_active}}));
    return;
  }
  if (type == "pipeline_reset") {
    const std::string reason = string_member(message, "reason");
    reset_pipeline(client, reason.empty() && !message.contains("reason") ? "reset" : reason);
    return;
  }
  relay_bookkeeping(client, type, message);
  if (!message.contains("at")) message["at"] = now;
  if (link_ != nullptr) link_->send_text(client.link_id, json_text(message));
  message["gameSession"] = client.id;
  send_app(std::move(message), now);
}

void GameHost::relay_bookkeeping(Client& client, const std::string& type, const nlohmann::json& message) {
  const auto text_or_empty = [&](const char* key) { return string_member(message, key); };
  if (type == "assistant_start") {
    client.assistant_text.clear();
    const auto serial = message.find("audioSerial");
    if (serial != message.end() && serial->is_number()) {
      const double value = serial->get<double>();
      // Out-of-range numbers from a runtime must not become undefined conversions.
      const std::uint64_t key = value > 0 && value < 0x1p64 ? static_cast<std::uint64_t>(value) : 0;
      client.audio_requests[key] = text_or_empty("requestId");
      if (client.audio_requests.size() > kAudioRequestLimit) client.audio_requests.erase(client.audio_requests.begin());
    }
    if (client.game_id == "tallyhall" && text_or_empty("reason") == "office phone")
      client.phone_request_id = text_or_empty("requestId");
  }
  if (type == "assistant_abort" || type == "playback_stop" || type == "assistant_error")
    client.phone_request_id.clear();
  if (type == "playback_stop" && link_ != nullptr) link_->to_voice_endpoint(json_text({{"type", "playback_stop"}}));
  if (type == "assistant_done") {
    std::string line = "reply: " + text_or_empty("text");
    const auto metrics = message.find("metrics");
    if (metrics != message.end() && metrics->is_object() && string_member(*metrics, "route") == "fast")
      line += " (fast: " + string_member(*metrics, "reason") + ")";
    log(line);
  } else if (type == "runtime_log") {
    const std::string component = text_or_empty("component");
    if (component == "pointer" || component == "game-reply") log(component + ": " + json_text(message));
  } else if (type == "assistant_error" || type == "game_action_rejected") {
    log(type + ": " + json_text(message));
  } else if (type == "brain_prefill") {
    const auto flag = [&](const char* key) {
      const auto found = message.find(key);
      return found != message.end() && found->is_boolean() && found->get<bool>();
    };
    const auto whole = [&](const char* key) {
      const auto found = message.find(key);
      const double value = found != message.end() && found->is_number() ? found->get<double>() : 0;
      return std::isfinite(value) ? std::to_string(static_cast<long long>(std::clamp(value, -9e18, 9e18)))
                                  : std::string("0");
    };
    log("prefill: how=" + text_or_empty("how") + (flag("idle") ? " idle" : "") + (flag("partial") ? " partial" : "") +
        " computed=" + whole("computed") + " reused=" + whole("reused") + " ms=" + whole("ms"));
  }
  if (type == "assistant_delta" || type == "assistant_done") client.assistant_text = text_or_empty("text");
}

void GameHost::send_app(nlohmann::json message, double now) {
  if (link_ == nullptr) return;
  if (!message.contains("at")) message["at"] = now;
  link_->send_voice_text(json_text(message));
}

void GameHost::reset_pipeline(Client& client, std::string_view reason) {
  client.open_turn.clear();
  client.confirmed_turn.clear();
  client.unconfirmed_turn.clear();
  client.barge_wait.reset();
  client.assistant_active = false;
  if (link_ != nullptr) link_->to_voice_endpoint(json_text({{"type", "reset"}, {"reason", reason}}));
}

void GameHost::relay_error(std::string_view message, double now) {
  if (client_) relay(*client_, {{"type", "game_error"}, {"message", message}}, now);
}

void GameHost::set_link(GameLink* link) { link_ = link; }

void GameHost::client_opened(std::uint64_t peer, double now) {
  guarded("open", now, [&] {
    raise_clock(now);
    Client client;
    client.id = make_session_id(options_.random_bytes);
    client.link_id = peer;
    client.opened_at = now;
    if (client.id.empty()) {
      // A guessable id would let another page speak for this session: refuse the socket instead.
      log("open refused: no session id");
      send_to(peer, {{"type", "game_error"}, {"message", kNoSessionId}}, now);
      if (link_ != nullptr) link_->close(peer);
      return;
    }
    pending_.push_back(std::move(client));
  });
}

void GameHost::client_message(std::uint64_t peer, std::string_view text, double now) {
  raise_clock(now);
  if (client_ && client_->link_id == peer && client_->hello_done) {
    auto message = parse_or_null<nlohmann::ordered_json>(text);
    if (!message.is_object()) message = nlohmann::ordered_json::object();
    try {
      game_message(*client_, message, now);
    } catch (...) {
      const std::string reason = current_exception_text();
      const auto type = message.find("type");
      const std::string name = type != message.end() && type->is_string() ? type->get<std::string>() : "unknown";
      log("message failed (" + name + "): " + reason);
      guarded("game_error", now, [&] { relay_error(reason, now); });
    }
    return;
  }
  const auto found =
      std::find_if(pending_.begin(), pending_.end(), [&](const Client& client) { return client.link_id == peer; });
  if (found == pending_.end()) return;
  Client client = std::move(*found);
  pending_.erase(found);
  client.hello_done = true;

  const auto message = parse_or_null<nlohmann::json>(text);
  const std::string game_id = string_member(message, "gameId");
  const bool accepted = string_member(message, "type") == "game_hello" &&
                        string_member(message, "protocol") == kProtocol &&
                        (game_id == "pimlet_web" || game_id == "tallyhall");
  if (!accepted) {
    guarded("hello", now, [&] {
      send_to(peer, {{"type", "game_error"}, {"message", "Incompatible game protocol."}}, now);
      if (link_ != nullptr) link_->close(peer);
    });
    return;
  }
  client.game_id = game_id;
  const auto lifecycle = message.find("worldLifecycle");
  client.world_lifecycle = lifecycle != message.end() && lifecycle->is_boolean() && lifecycle->get<bool>();

  try {
    activate(client, now);
  } catch (...) {
    const std::string reason = current_exception_text();
    guarded("startup", now, [&] {
      const bool ours = client_ && client_->link_id == peer;
      if (ours && !client_->ended) {
        retry_after_ = now + kRetryDelayMs;
        log("startup failed: " + reason);
      }
      send_to(peer, {{"type", "game_error"}, {"message", reason}}, now);
      if (ours) {
        end_session("startup failed", now);
      } else if (link_ != nullptr) {
        link_->close(peer);
      }
    });
  }
}

void GameHost::activate(Client& accepted, double now) {
  if (client_ || !companion_.model_loaded()) throw std::runtime_error(std::string(kBusy));
  if (now < retry_after_) throw std::runtime_error(std::string(kRecovering));
  client_.emplace(std::move(accepted));
  Client& client = *client_;
  kept_visit_result_.reset();
  client.last_activity = now;
  client.next_ping = now + 1000;
  companion_.install_game_brain_hooks(make_hooks());
  client.handoff = companion_.suspend_for_game(now);
  publish_session(now);
  auto visit = companion_.start_visit(
      client.game_id, [this] { return clock_; }, options_.random, client.handoff);
  client.visit = std::move(visit.visit);
  client.handoff_block = std::move(visit.handoff_block);
  request_lease(client);
}

void GameHost::request_lease(Client& client) {
  const std::string personality = companion_.personality_text();
  std::string persona;
  if (personality.empty()) {
    persona = js_text::to_utf8(companion_.render_persona(std::nullopt));
  } else {
    const std::u16string block = js_text::to_utf16(personality);
    persona = js_text::to_utf8(companion_.render_persona(std::u16string_view(block)));
  }
  if (persona.empty() && !personality.empty()) persona = "CURRENT PERSONALITY\n" + personality + "\n";
  const std::string prompt = embedded_text_asset(client.game_id == "tallyhall" ? kOfficePromptAsset : kWebPromptAsset);
  const std::string system = client.handoff_block + "\n" + prompt + "\n" + persona;
  client.lease_requested = true;
  client.lease_ticket = companion_.acquire_game(client.id, system, client.game_id);
  log("lease: acquiring " + client.game_id + " (system " + std::to_string(system.size()) +
      " chars, jar restoring=" + (companion_.restoring_jar() ? "1" : "0") + ")");
  if (client.lease_ticket == 0) throw std::runtime_error(std::string(kNoLease));
}

GameBrainHooks GameHost::make_hooks() {
  GameBrainHooks hooks;
  hooks.typing = [this](const brain::Typing& typing) {
    guarded("typing", clock_, [&] {
      if (client_ && client_->runtime) client_->runtime->prefill_done(typing, clock_);
    });
  };
  hooks.task_result = [this](const brain::TaskResult& result) {
    guarded("task result", clock_, [&] { task_result(result); });
  };
  hooks.chat_result = [this](const brain::Result& result) {
    guarded("chat result", clock_, [&] {
      if (client_ && client_->runtime) client_->runtime->chat_result(result, clock_);
    });
  };
  hooks.speech_report = [this](std::uint64_t serial, std::uint64_t segment, std::string message) {
    guarded("speech report", clock_, [&] {
      if (client_ && client_->runtime) client_->runtime->reply_failed(serial, segment, message, clock_);
    });
  };
  hooks.first_audio = [this](std::uint64_t serial) { guarded("first audio", clock_, [&] { first_audio(serial); }); };
  return hooks;
}

void GameHost::task_result(const brain::TaskResult& result) {
  if (!client_) return;
  Client& client = *client_;
  if (result.kind == 1 && result.ticket != 0 && result.ticket == client.reset_ticket) {
    client.reset_ticket = 0;
    restarted(client, result.error.empty(), result.error, clock_);
    return;
  }
  if (result.kind != 4) return;
  if (result.ticket != 0 && result.ticket == client.lease_ticket) {
    client.lease_ticket = 0;
    if (!client.lease_requested) {
      if (client.release_pending) close_session(client, clock_);
      return;
    }
    client.lease_requested = false;
    log("lease: result status " + std::to_string(result.control.status) + " after " +
        std::to_string(result.elapsed_ms) + " ms" + (result.error.empty() ? "" : " error=" + result.error));
    if (result.control.status == 200 && result.error.empty()) {
      client.lease_granted = true;
      if (client.visit) companion_.mark_handoff_sent(*client.visit);
      if (client.ended) return;
      try {
        build_runtime(client, clock_);
      } catch (...) {
        // Without this the page would wait for "game_ready" for ever.
        const std::string reason = current_exception_text();
        retry_after_ = clock_ + kRetryDelayMs;
        log("startup failed: " + reason);
        relay_error(reason, clock_);
        end_session("startup failed", clock_);
        return;
      }
      relay(client,
            {{"type", "game_ready"},
             {"protocol", kProtocol},
             {"gameId", client.game_id},
             {"sessionId", client.id},
             {"voiceProfile", "dramatic"},
             {"produced", true},
             {"audioOwner", "app"},
             {"appConnected", link_ != nullptr && link_->voice_connected()},
             {"micState", client.mic_state}},
            clock_);
      log("connected; shared brain, ear and voice");
      return;
    }
    std::string message = !result.error.empty()          ? result.error
                          : !result.control.text.empty() ? result.control.text
                                                         : std::string(kNoLease);
    retry_after_ = clock_ + kRetryDelayMs;
    log("startup failed: " + message);
    relay_error(message, clock_);
    end_session("startup failed", clock_);
    return;
  }
  if (result.ticket != 0 && result.ticket == client.heartbeat_ticket) {
    client.heartbeat_ticket = 0;
    const bool failed = result.control.status != 200 || !result.error.empty();
    if (failed && !client.ended && !client.restarting) {
      relay_error("Model connection lost: " + (!result.error.empty() ? result.error : result.control.text), clock_);
      end_session("model heartbeat failed", clock_);
    }
  }
}

void GameHost::build_runtime(Client& client, double now) {
  GameRuntime::Deps deps;
  deps.conversation = companion_.conversation();
  deps.send = [this](nlohmann::json message) {
    if (client_) relay(*client_, std::move(message), clock_);
  };
  deps.random = options_.random;
  deps.apply_emotions = [this](const nlohmann::json& emotions) { apply_emotions(emotions); };
  deps.throttle = [this] { return throttle(); };
  deps.capture_focus = [this](std::string capture_id, double at) {
    if (client_) capture_focus(*client_, capture_id, at, nullptr, true);
  };
  GameRuntime::Options options;
  options.game_id = client.game_id;
  options.restart_generation = client.generation;
  options.world_lifecycle = client.world_lifecycle;
  options.jar_emotions = companion_.emotions_json();
  options.carried = carried_flag_;
  options.app_voice = link_ != nullptr && link_->voice_connected();
  options.visit = std::move(client.visit);
  options.serial = client.serial;
  client.runtime.reset();
  // Tests may bring their own runtimes; the program builds the one of the announced game.
  client.runtime = options_.make_runtime ? options_.make_runtime(std::move(deps), std::move(options), now)
                                         : make_runtime(std::move(deps), std::move(options), now);
  if (!client.runtime) throw std::runtime_error("No runtime for this game.");
  client.runtime->set_carried_flag(carried_flag_);
}

void GameHost::first_audio(std::uint64_t serial) {
  if (!client_) return;
  Client& client = *client_;
  if (client.runtime) client.runtime->turn_timing(serial, clock_);
  const auto found = client.audio_requests.find(serial);
  if (found == client.audio_requests.end() || client.phone_request_id.empty() ||
      found->second != client.phone_request_id)
    return;
  const std::string request = std::move(client.phone_request_id);
  client.phone_request_id.clear();
  send_to(client.link_id, {{"type", "office_greeting_ready"}, {"requestId", request}}, clock_);
}

bool GameHost::throttle() {
  const bool due = clock_ - throttle_at_ > kThrottleMs;
  throttle_at_ = clock_;
  return due;
}

void GameHost::apply_emotions(const nlohmann::json& emotions) {
  companion_.raise_clock(clock_);
  if (!emotions.is_object()) return;
  NamedLevels levels;
  for (const auto& [name, value] : emotions.items()) {
    const double level = value.is_number() ? value.get<double>() : std::nan("");
    levels.push_back({js_text::to_utf16(name), level});
  }
  companion_.set_emotions(emotion_state_from_list(levels));
  std::u16string text = companion_.prompt_state_text();
  if (replace_mood_line(text, u"mood=" + describe_emotions(clamp_emotions(levels))))
    companion_.set_prompt_state_text(std::move(text));
}

void GameHost::end_session(std::string_view reason, double now) {
  if (!client_ || client_->ended) return;
  Client& client = *client_;
  client.ended = true;
  // Every step may throw; none may keep the others from running, and above all the brain lease must
  // come back, or the jar stays without its brain until the program restarts.
  const auto step = [&](std::string_view what, auto&& operation) {
    try {
      operation();
    } catch (...) {
      log("returning: " + std::string(what) + " failed: " + current_exception_text());
    }
  };
  step("playback stop", [&] { send_app({{"type", "playback_stop"}, {"gameSession", client.id}}, now); });
  step("capture", [&] { submit_player_turn(client, false, now); });
  step("session", [&] {
    send_app({{"type", "game_session"}, {"active", true}, {"restoring", true}, {"sessionId", client.id}}, now);
  });
  step("socket close", [&] {
    if (link_ != nullptr) link_->close(client.link_id);
  });
  step("pipeline reset", [&] { reset_pipeline(client, "game closed"); });
  client.end_reason = std::string(reason);
  log("returning: " + client.end_reason);
  kept_visit_result_.reset();
  step("visit summary", [&] {
    if (auto result = visit_result(client, now); !result.is_null()) kept_visit_result_ = std::move(result);
  });
  step("memory save", [&] { companion_.save_memories(); });
  step("speech stop", [&] { companion_.stop_game_speech(); });
  step("runtime stop", [&] {
    if (client.runtime) client.runtime->stop(now);
  });
  if (client.lease_granted || client.lease_requested) {
    client.lease_granted = client.lease_requested = false;
    client.lease_ticket = 0;
    step("release", [&] { client.lease_ticket = companion_.submit_release(client.id); });
    if (client.lease_ticket != 0) {
      client.release_pending = true;
      client.release_deadline = now + kReleaseWaitMs;
      return;
    }
  }
  close_session(client, now);
}

void GameHost::close_session(Client& client, double now) {
  client.release_pending = false;
  client.runtime.reset();
  return_to_jar(client, now);
}

void GameHost::return_to_jar(Client& client, double now) {
  if (client.returning) return;
  client.returning = true;
  client.restore_error = false;
  send_app({{"type", "game_session"}, {"active", true}, {"restoring", true}, {"sessionId", client.id}}, now);
  std::optional<nlohmann::json> kept = std::move(kept_visit_result_);
  kept_visit_result_.reset();
  if (kept) {
    const auto at = kept->find("at");
    const double made = at != kept->end() && at->is_number() ? at->get<double>() : now;
    if (now - made < kVisitResultLifeMs) companion_.return_from_game(*kept, now);
  }
  companion_.restore_after_game(now);
}

nlohmann::json GameHost::visit_result(Client& client, double now) {
  nlohmann::json result;
  if (client.runtime) {
    carried_flag_ = client.runtime->carried_flag();
    result = client.runtime->visit_summary(carried_flag_, now);
  } else if (client.visit) {
    result = companion_.finish_visit(*client.visit, carried_flag_);
  }
  if (result.is_null() && client.taken_visit) result = companion_.finish_visit(*client.taken_visit, carried_flag_);
  client.taken_visit.reset();
  // The memories are saved by the caller, so a failed save cannot lose the summary.
  return result;
}

void GameHost::tick_return(Client& client, double now) {
  if (client.release_pending) {
    if (now >= client.release_deadline) {
      log("cleanup: release timed out");
      close_session(client, now);
    }
    return;
  }
  if (!client.returning) return;
  const auto restore = companion_.jar_restore();
  if (restore == GameCompanion::JarRestore::running) return;
  if (restore == GameCompanion::JarRestore::done && companion_.return_greeting_waiting()) {
    if (client.return_deadline < 0) client.return_deadline = now + kReturnGreetingWaitMs;
    if (now < client.return_deadline) return;
  }
  client.returning = false;
  client.return_deadline = -1;
  if (restore == GameCompanion::JarRestore::done) {
    const std::string id = client.id;
    client_.reset();
    send_app({{"type", "game_session"}, {"active", false}, {"cacheReady", true}, {"sessionId", id}}, now);
    log("dormant");
    return;
  }
  client.restore_error = true;
  log("resume: jar restoration failed");
  send_app({{"type", "game_session"},
            {"active", true},
            {"restoring", true},
            {"restoreError", true},
            {"sessionId", client.id}},
           now);
}

void GameHost::restart(double now) {
  raise_clock(now);
  if (!client_) return;
  Client& client = *client_;
  if (client.ended || client.restarting || client.game_id != "tallyhall" || !client.runtime) return;
  client.restarting = true;
  relay(client, {{"type", "game_restarting"}}, now);
  relay(client, {{"type", "playback_stop"}, {"reason", "game restart"}}, now);
  reset_pipeline(client, "game restart");
  client.closed_turn.clear();
  client.phone_request_id.clear();
  client.assistant_text.clear();
  submit_player_turn(client, false, now);
  client.runtime->stop(now);
  companion_.stop_game_speech();
  client.reset_ticket = companion_.reset_game_context();
  if (client.reset_ticket == 0) restarted(client, false, "Cannot reset game context", now);
}

void GameHost::restarted(Client& client, bool ok, std::string_view message, double now) {
  client.restarting = false;
  if (client.ended) return;
  const nlohmann::json refused = {{"type", "game_restart_error"},
                                  {"message", "Could not prepare the next attempt. Try again."}};
  if (!ok) {
    relay(client, refused, now);
    log("restart: " + std::string(message));
    return;
  }
  std::unique_ptr<GameRuntime> old = std::move(client.runtime);
  ++client.generation;
  if (old) {
    client.serial = old->serial();
    if (auto visit = old->take_visit()) client.taken_visit = std::move(visit);
  }
  auto visit = companion_.start_visit(
      client.game_id, [this] { return clock_; }, options_.random, client.handoff);
  client.visit = std::move(visit.visit);
  if (client.visit) companion_.mark_handoff_sent(*client.visit);
  try {
    build_runtime(client, now);
  } catch (...) {
    // The old runtime goes too: its session state belongs to the attempt that was left. Without a
    // runtime the session could take no further message, so it ends and gives the brain back.
    relay(client, refused, now);
    log("restart: " + current_exception_text());
    // The summary of the visit is made from the old attempt's visit and its carried flag.
    if (old) carried_flag_ = old->carried_flag();
    old.reset();
    end_session("restart failed", now);
    return;
  }
  client.runtime->set_carried_flag(old ? old->carried_flag() : carried_flag_);
  relay(client, {{"type", "game_restarted"}, {"sessionId", client.id}}, now);
  log("restarted; retained office model lease");
}

void GameHost::client_closed(std::uint64_t peer, double now) {
  guarded("close", now, [&] {
    raise_clock(now);
    std::erase_if(pending_, [&](const Client& client) { return client.link_id == peer; });
    if (client_ && client_->link_id == peer) end_session("socket closed", now);
  });
}

void GameHost::client_activity(std::uint64_t peer, double now) {
  raise_clock(now);
  if (client_ && client_->link_id == peer) client_->last_activity = now;
}

bool GameHost::active() const { return client_.has_value(); }

bool GameHost::runtime_ready() const {
  return client_ && client_->runtime && !client_->ended && client_->runtime->ready();
}

void GameHost::voice_event(std::string_view text, double now) {
  // An exception leaving here would close the jar page's voice socket.
  guarded("voice event", now, [&] {
    raise_clock(now);
    if (client_ && client_->runtime) take_voice_event(*client_, text, now);
  });
}

void GameHost::app_message(std::string_view text, double now) {
  guarded("app message", now, [&] {
    raise_clock(now);
    if (client_) take_app_message(*client_, text, now);
  });
}

void GameHost::publish_session(double now) {
  guarded("publish", now, [&] {
    raise_clock(now);
    if (!client_) return;
    Client& client = *client_;
    if (client.ended) {
      send_app({{"type", "game_session"},
                {"active", true},
                {"restoring", true},
                {"restoreError", client.restore_error},
                {"sessionId", client.id}},
               now);
      return;
    }
    client.mic_state = "unknown";
    const bool ready = client.runtime != nullptr;
    if (ready) client.runtime->set_app_audio(true);
    send_app({{"type", "game_session"},
              {"active", true},
              {"sessionId", client.id},
              {"ready", ready},
              {"mouthFull", client.mouth_full},
              {"produced", true}},
             now);
    if (ready) {
      send_app({{"type", "game_ready"},
                {"gameSession", client.id},
                {"audioOwner", "app"},
                {"appConnected", true},
                {"produced", true}},
               now);
      if (client.runtime->emotions_changed())
        send_app({{"type", "game_emotions"}, {"gameSession", client.id}, {"emotions", client.runtime->emotions_json()}},
                 now);
    }
    send_to(client.link_id, {{"type", "app_audio"}, {"connected", true}, {"state", client.mic_state}}, now);
  });
}

void GameHost::app_audio_changed(double now) {
  guarded("app audio", now, [&] {
    raise_clock(now);
    if (!client_ || client_->ended) return;
    Client& client = *client_;
    client.mic_state = "disconnected";
    client.barge_wait.reset();
    send_to(client.link_id, {{"type", "app_audio"}, {"connected", false}, {"state", "disconnected"}}, now);
    if (!client.runtime) return;
    client.runtime->set_app_audio(false);
    client.runtime->clear_reaction_json();
    client.runtime->cancel_reply("app audio disconnected", now);
    submit_player_turn(client, false, now);
    client.runtime->cancel_text(std::nullopt, now);
    reset_pipeline(client, "app disconnected");
  });
}

void GameHost::tick(double now) {
  guarded("tick", now, [&] {
    raise_clock(now);
    std::vector<std::uint64_t> expired;
    std::erase_if(pending_, [&](const Client& client) {
      if (now - client.opened_at <= kHelloTimeoutMs) return false;
      expired.push_back(client.link_id);
      return true;
    });
    if (link_ != nullptr)
      for (const auto peer : expired) link_->close(peer);
    if (!client_) return;
    Client& client = *client_;
    if (client.ended) {
      tick_return(client, now);
      return;
    }
    if (client.pending_capture && now >= client.pending_capture->deadline) submit_player_turn(client, true, now);
    if (now - client.last_activity > kSilenceLimitMs) {
      end_session("game transport heartbeat expired", now);
      return;
    }
    if (now >= client.next_ping) {
      client.next_ping = now + kPingIntervalMs;
      if (link_ != nullptr) link_->ping(client.link_id);
    }
    if (client.lease_granted && client.heartbeat_ticket == 0 && now - client.last_heartbeat >= kModelHeartbeatMs) {
      client.last_heartbeat = now;
      client.heartbeat_ticket = companion_.submit_heartbeat(client.id);
    }
    if (client.runtime) client.runtime->tick(now);
  });
}

win::HttpReply GameHost::handle_http(std::string_view method, std::string_view path, std::string_view query,
                                     std::string_view origin, double now) {
  win::HttpReply reply;
  try {
    raise_clock(now);
    if (path == "/api/game/disconnect") {
      // Only the two pages of this origin hold the session id; a POST from elsewhere ends nothing.
      if (method != "POST" || (!origin.empty() && !origin.starts_with("http://127.0.0.1:"))) {
        reply.status = 403;
        reply.body = "{}";
        return reply;
      }
      std::string_view id;
      if (const auto at = query.find("session="); at != std::string_view::npos) {
        id = query.substr(at + 8);
        id = id.substr(0, id.find('&'));
      }
      if (client_ && !id.empty() && client_->id == id) end_session("page exit", now);
      reply.status = 204;
      return reply;
    }
    if (path == "/api/game") {
      const char* state = !client_           ? "dormant"
                          : client_->ended   ? "returning"
                          : client_->runtime ? "connected"
                                             : "starting";
      const nlohmann::json body = {{"protocol", kProtocol},
                                   {"state", state},
                                   {"game", client_ ? nlohmann::json(client_->game_id) : nlohmann::json(nullptr)},
                                   {"audioOwner", "app"},
                                   {"appConnected", link_ != nullptr && link_->voice_connected()}};
      reply.status = 200;
      reply.body = json_text(body);
      return reply;
    }
    reply.body = R"({"error":"not found"})";
    return reply;
  } catch (...) {
    const std::string reason = current_exception_text();
    log("http failed: " + reason);
    guarded("game_error", now, [&] { relay_error(reason, now); });
    win::HttpReply failed;
    failed.status = 500;
    failed.body = json_text({{"error", reason}});
    return failed;
  }
}

double GameHost::next_deadline(double now) {
  raise_clock(now);
  if (client_) return now + kActivePollMs;
  double earliest = std::numeric_limits<double>::infinity();
  for (const auto& client : pending_) earliest = std::min(earliest, client.opened_at + kHelloTimeoutMs + 0.001);
  return earliest;
}

namespace {

template <class Json>
bool bool_member(const Json& message, const char* key, bool fallback) {
  if (!message.is_object()) return fallback;
  const auto found = message.find(key);
  return found != message.end() && found->is_boolean() ? found->template get<bool>() : fallback;
}

}  // namespace

GameRuntime* GameHost::live_runtime() const {
  return client_ && !client_->ended && client_->runtime ? client_->runtime.get() : nullptr;
}

void GameHost::game_message(Client& client, const nlohmann::ordered_json& message, double now) {
  // The page's members reach the runtime in the page's order, and uncopied.
  const std::string type = string_member(message, "type");
  if (type == "game_goodbye") {
    if (client_ && &*client_ == &client) end_session("page goodbye", now);
    return;
  }
  if (type == "game_restart") {
    restart(now);
    return;
  }
  if (!client.runtime || client.ended || client.restarting) return;
  GameRuntime& runtime = *client.runtime;
  const bool web = client.game_id == "pimlet_web";
  if (type == "world_preview") {
    if (web && message.contains("state")) runtime.prepare_arrival(message["state"], now);
  } else if (type == "world_state") {
    const auto state = message.find("state");
    if (state == message.end() || !state->is_object()) return;
    bool mouth_full = false;
    if (web) {
      const auto companion = state->find("companion");
      if (companion != state->end()) mouth_full = bool_member(*companion, "isMouthFull", false);
    }
    if (mouth_full != client.mouth_full) {
      client.mouth_full = mouth_full;
      send_app({{"type", "game_mouth"}, {"gameSession", client.id}, {"mouthFull", mouth_full}}, now);
    }
    const bool taken = runtime.world_state(*state, now);
    const auto capture = message.find("captureId");
    if (taken && client.pending_capture && capture != message.end() && capture->is_string() &&
        capture->get<std::string>() == client.pending_capture->capture_id)
      submit_player_turn(client, true, now);
  } else if (type == "game_event") {
    if (message.contains("event")) runtime.game_event(message["event"], now);
  } else if (type == "action_result") {
    const auto result = message.find("result");
    if (result == message.end()) return;
    log("action_result: " + result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    runtime.action_result(*result, now);
  } else if (type == "text_message") {
    const std::string text = string_member(message, "text");
    log("input: text " + text);
    if (web) {
      const std::string capture_id = "typed-" + std::to_string(runtime.next_serial());
      capture_focus(
          client, capture_id, now,
          [this, text, capture_id](bool) {
            GameRuntime* live = live_runtime();
            if (live == nullptr || live->turn_id() != capture_id) return;
            GameRuntime::Utterance utterance;
            utterance.turn_id = capture_id;
            live->human_utterance(text, utterance, clock_);
          },
          true);
      return;
    }
    GameRuntime::Utterance utterance;
    if (std::string turn = runtime.turn_id(); !turn.empty()) utterance.turn_id = std::move(turn);
    runtime.human_utterance(text, utterance, now);
  } else if (type == "human_typing") {
    const std::string text = string_member(message, "text");
    const auto deliver = [this, text](std::string turn) {
      return [this, text, turn = std::move(turn)](bool started) {
        if (GameRuntime* live = live_runtime(); started && live != nullptr) live->partial_speech(text, turn, clock_);
      };
    };
    if (runtime.turn_id().empty() && !client.pending_capture) {
      const std::string capture_id = "typed-" + std::to_string(runtime.next_serial());
      capture_focus(client, capture_id, now, deliver(capture_id), false);
      return;
    }
    std::string turn = client.pending_capture ? client.pending_capture->capture_id : runtime.turn_id();
    capture_focus(client, {}, now, deliver(std::move(turn)), true);
  } else if (type == "cancel_text") {
    if (client.pending_capture && client.pending_capture->capture_id.starts_with("typed-"))
      submit_player_turn(client, false, now);
    if (client.runtime && client.runtime->turn_id().starts_with("typed-"))
      client.runtime->cancel_text(std::nullopt, now);
  } else if (type == "cancel_assistant") {
    runtime.cancel_reply("client", now);
  } else if (type == "presence") {
    const bool visible = bool_member(message, "visible", true);
    runtime.presence(visible, now);
    if (visible) return;
    submit_player_turn(client, false, now);
    if (!client.runtime) return;
    client.runtime->cancel_text(std::nullopt, now);
    client.runtime->cancel_reply("game hidden", now);
    reset_pipeline(client, "hidden");
  }
}

void GameHost::capture_focus(Client& client, const std::string& capture_id, double now, std::function<void(bool)> done,
                             bool confirmed) {
  if (!client.runtime) {
    if (done) done(false);
    return;
  }
  const auto queue = [&client](std::function<void(bool)> waiter) {
    if (!waiter) return;
    // A page that never answers must not let the queue grow without end.
    while (client.capture_waiters.size() >= kCaptureWaiterLimit) client.capture_waiters.pop_front();
    client.capture_waiters.push_back(std::move(waiter));
  };
  if (capture_id.empty()) {
    if (!client.pending_capture) {
      if (done) done(true);
    } else {
      queue(std::move(done));
    }
    return;
  }
  if (client.game_id == "pimlet_web") {
    if (client.pending_capture) submit_player_turn(client, false, now);
    client.pending_capture = PendingCapture{capture_id, now + kCaptureWaitMs, confirmed};
    queue(std::move(done));
    send_to(client.link_id, {{"type", "capture_focus"}, {"captureId", capture_id}, {"at", now}}, now);
    return;
  }
  client.runtime->speech_started(capture_id, now, confirmed);
  if (done) done(true);
}

void GameHost::submit_player_turn(Client& client, bool ok, double now) {
  if (!client.pending_capture) return;
  const PendingCapture capture = std::move(*client.pending_capture);
  client.pending_capture.reset();
  // The waiters may start a new capture; they must not see this queue.
  std::deque<std::function<void(bool)>> waiters = std::move(client.capture_waiters);
  client.capture_waiters.clear();
  const bool started = ok && !client.ended && client.runtime && client.runtime->ready();
  if (started) {
    client.runtime->forget_turn(capture.capture_id);
    client.runtime->speech_started(capture.capture_id, now, capture.confirmed);
  }
  // One failing delivery must not lose the others: each is called, the first failure is raised after.
  std::exception_ptr failure;
  for (auto& waiter : waiters) {
    try {
      waiter(started);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void GameHost::barge_vote(Client& client, double now) {
  if (!client.runtime || !client.runtime->ready()) return;
  log("input: page barge vote, voice confirmed: barge-in");
  client.runtime->cancel_reply("barge-in", now);
}

void GameHost::voice_confirmed(Client& client, const std::string& turn, double now) {
  log("input: voice confirmed in " + turn + ": human speech");
  if (!client.runtime) return;
  if (client.pending_capture && client.pending_capture->capture_id == turn) {
    client.runtime->cancel_reply("human speech", now);
  } else if (client.runtime->turn_id() == turn) {
    client.runtime->speech_started(turn, now, true);
  } else {
    client.runtime->cancel_reply("human speech", now);
  }
}

void GameHost::player_speaking(Client& client, const nlohmann::json& message, const std::string& type, double now) {
  const std::string turn = string_member(message, "turnId");
  if (type == "turn_open") {
    client.open_turn = turn;
    if (client.barge_wait && client.barge_wait->empty()) client.barge_wait = turn;
    client.unconfirmed_turn.clear();
    return;
  }
  if (type != "turn_close" && type != "turn_drop" && type != "turn_reset") return;
  client.close(turn);
  submit_player_turn(client, false, now);
  relay(client, {{"type", "player_speaking_end"}}, now);
  relay(client, message, now);
}

void GameHost::assistant_speaking(Client& client, const nlohmann::json& message, double now) {
  if (!client.runtime) return;
  const std::string request = string_member(message, "requestId");
  client.runtime->playback_state(bool_member(message, "playing", false), request, now);
  const bool playing = client.runtime->is_playing();
  client.assistant_active = playing || client.runtime->has_active_reply();
  if (link_ == nullptr) return;
  link_->to_voice_endpoint(json_text({{"type", "assistant_speaking"}, {"active", client.assistant_active}}));
  send_to(client.link_id,
          {{"type", playing ? "companion_speaking_start" : "companion_speaking_end"},
           {"speakingId", request},
           {"text", client.assistant_text},
           {"timeoutMs", kSpeakingTimeoutMs},
           {"at", now}},
          now);
}

void GameHost::take_app_message(Client& client, std::string_view text, double now) {
  auto message = parse_or_null<nlohmann::json>(text);
  if (!message.is_object()) message = nullptr;
  const std::string type = string_member(message, "type");
  if (client.ended) {
    if (type == "game_restore_retry" && client.restore_error) return_to_jar(client, now);
    return;
  }
  if (type == "app_microphone") {
    const std::string state = string_member(message, "state");
    const bool known =
        state == "on" || state == "off" || state == "muted" || state == "paused" || state == "disconnected";
    client.mic_state = known ? state : "unknown";
    send_to(client.link_id, {{"type", "app_audio"}, {"connected", true}, {"state", client.mic_state}, {"at", now}},
            now);
    return;
  }
  if (!client.runtime || client.restarting) return;
  GameRuntime& runtime = *client.runtime;
  if (type == "start_audio") {
    if (link_ != nullptr) link_->to_voice_endpoint(text);
    relay(client, {{"type", "audio_started"}}, now);
  } else if (type == "stop_audio" || type == "finish_turn") {
    if (runtime.ready() && link_ != nullptr) link_->to_voice_endpoint(json_text({{"type", "finish_turn"}}));
    if (type == "stop_audio" && link_ != nullptr) link_->to_voice_endpoint(text);
  } else if (type == "cancel_assistant") {
    if (string_member(message, "reason") != "barge_in") {
      log("input: app cancel");
      runtime.cancel_reply("app", now);
      return;
    }
    std::string turn = string_member(message, "turnId");
    if (turn.empty()) turn = client.open_turn;
    if (!turn.empty() && turn == client.confirmed_turn) {
      client.clear_barge_wait();
      barge_vote(client, now);
    } else {
      client.barge_wait = std::move(turn);
      log("input: page barge vote, waiting for a voice");
    }
  } else if (type == "barge_end") {
    client.clear_barge_wait();
  } else if (type == "playback_finished") {
    runtime.playback_finished(string_member(message, "requestId"), now);
  } else if (type == "playback_timing") {
    log("playback_timing: " + json_text(message));
  } else if (type == "playback_state") {
    assistant_speaking(client, message, now);
  } else if (type == "voice_profile") {
    relay(client, {{"type", "voice_profile"}, {"profile", "dramatic"}, {"produced", true}}, now);
  }
}

void GameHost::take_voice_event(Client& client, std::string_view text, double now) {
  auto event = parse_or_null<nlohmann::json>(text);
  if (!event.is_object()) event = nullptr;
  if (client.game_id == "tallyhall" && event.is_object()) {
    const auto words = event.find("text");
    if (words != event.end() && words->is_string()) {
      std::string corrected = correct_cubicle_names(words->get<std::string>());
      if (corrected != words->get<std::string>()) *words = std::move(corrected);
    }
  }
  const std::string type = string_member(event, "type");
  GameRuntime& runtime = *client.runtime;
  if (!runtime.ready()) {
    player_speaking(client, event, type, now);
    return;
  }
  const std::string turn = string_member(event, "turnId");
  if (type == "yamnet") {
    if (bool_member(event, "ready", false) && !runtime.is_playing() && !runtime.has_active_reply() &&
        event.contains("scores")) {
      if (const auto sound = runtime.sound_event(event["scores"], now)) log("input: sound " + *sound);
    }
    relay(client, event, now);
    return;
  }
  if (type == "user_message") {
    const std::string source = string_member(event, "source");
    if (source != "voice" && source != "voice_revision") return;
    const std::string words = string_member(event, "text");
    log("input: " + source + " " + words);
    GameRuntime::Utterance utterance;
    utterance.source = source;
    utterance.turn_id = turn;
    if (source == "voice") {
      utterance.closed_turn_id = client.closed_turn.empty() ? turn : client.closed_turn;
    } else {
      const auto continuation = event.find("continuationTurnId");
      utterance.closed_turn_id =
          continuation != event.end() && continuation->is_string() ? continuation->get<std::string>() : turn;
    }
    capture_focus(
        client, {}, now,
        [this, words, utterance](bool started) {
          if (GameRuntime* live = live_runtime(); started && live != nullptr)
            live->human_utterance(words, utterance, clock_);
        },
        true);
    return;
  }
  if (type == "voice_confirmed") {
    const int due = client.confirm(turn);
    relay(client, event, now);
    if (due == 1) barge_vote(client, now);
    if (due == 2) voice_confirmed(client, turn, now);
    return;
  }
  if (type == "barge_in") {
    client.clear_barge_wait();
    runtime.cancel_reply("barge-in", now);
    relay(client, event, now);
    return;
  }
  if (type == "turn_open") {
    const bool confirmed = client.open(turn, client.assistant_active);
    if (!confirmed) log("input: " + turn + " opened over his voice: it cuts him off once Silero confirms a voice");
    capture_focus(client, turn, now, nullptr, confirmed);
    relay(client, {{"type", "player_speaking_start"}}, now);
  } else if (type == "partial") {
    const std::string words = string_member(event, "text");
    capture_focus(
        client, {}, now,
        [this, words, turn](bool) {
          if (client_ && client_->runtime) client_->runtime->partial_speech(words, turn, clock_);
        },
        true);
  } else if (type == "turn_close") {
    client.closed_turn = turn;
    runtime.voice_turn(event, now);
  }
  if (type == "turn_close" || type == "turn_drop" || type == "turn_reset") {
    client.close(turn);
    relay(client, {{"type", "player_speaking_end"}}, now);
    if (type != "turn_close") {
      submit_player_turn(client, false, now);
      if (client.runtime) client.runtime->cancel_text(turn, now);
    }
  }
  relay(client, event, now);
}

}  // namespace pimlet
