/*
 * GameHost accepts game page sockets, keeps each in pending_ until its hello arrives or times out,
 * and runs at most one accepted session in client_. An accepted hello suspends the jar companion,
 * starts a visit record and asks the brain for a lease. The lease result comes back through the
 * hooks made by make_hooks into task_result, which builds the game runtime and tells the page the
 * game is ready. relay forwards runtime messages to the page and the app's voice link and keeps
 * per-client bookkeeping. tick drives hello timeouts, the silence limit, pings, model heartbeats
 * and the runtime's tick. The host clock only moves forward, and the hooks read it.
 */
#include "game/host/game_host.h"
#include "game/host/game_host_support.h"
#include "game/host/office_runtime.h"

#include "platform/random.h"
#include "text/embedded_asset.h"
#include "text/js_string.h"
#include "transport/game_link.h"

namespace pimlet {
namespace {

// Four random bytes are joined little-endian into 32 bits and scaled by 2^-32 into [0,1). For
// example, all 0xFF bytes give 4294967295/4294967296, just below 1. It throws when the byte source
// fails.
double system_random(const std::function<bool(void*, std::size_t)>& random_bytes) {
  std::uint8_t bytes[4] = {};
  if (!random_bytes(bytes, sizeof bytes)) throw std::runtime_error("No system random numbers.");
  const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                              std::uint32_t{bytes[3]} << 24;
  return value * 0x1p-32;
}

}  // namespace

// Builds a random id in the version-4 UUID text layout. Byte 6 gets version nibble 4 and byte 8
// gets variant bits 10, giving 36 hex-and-dash characters. The result is empty when there is no
// byte source or it fails; client_opened refuses such a socket.
std::string make_session_id(const std::function<bool(void*, std::size_t)>& random_bytes) {
  std::uint8_t b[16] = {};
  if (!random_bytes || !random_bytes(b, sizeof b)) return {};
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // The buffer holds 36 characters plus snprintf's terminator, which the returned string leaves
  // out.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 36);
}

// Replaces, in place, the first whole line that begins with "mood=". It returns false when there
// is none, so the caller leaves the text as it was.
bool replace_mood_line(std::u16string& text, std::u16string_view line) {
  static constexpr std::u16string_view kMood = u"mood=";
  std::size_t start = 0;
  // The <= also checks the empty line after a trailing newline.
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
  // Each missing option gets a default: the platform byte source, a random number built on that
  // source, and a log that discards its lines.
  if (!options_.random_bytes) options_.random_bytes = &platform::fill_random;
  if (!options_.random) options_.random = [bytes = options_.random_bytes] { return system_random(bytes); };
  if (!options_.log) options_.log = [](std::string_view) {};
}

GameHost::~GameHost() = default;

// The host clock never moves backwards, so hook callbacks reading clock_ see a time that does not
// decrease.
void GameHost::raise_clock(double now) { clock_ = std::max(clock_, now); }

void GameHost::log(std::string_view line) const { options_.log(line); }

void GameHost::send_to(std::uint64_t peer, nlohmann::json message, double now) {
  if (link_ == nullptr) return;
  // A message that already carries "at" keeps it.
  if (!message.contains("at")) message["at"] = now;
  link_->send_text(peer, json_text(message));
}

std::string GameHost::json_text(const nlohmann::json& message) {
  // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
  // throwing.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void GameHost::relay(Client& client, nlohmann::json message, double now) {
  // Once a session has ended, the runtime can no longer reach the page or app.
  if (client.ended) return;
  const std::string type = string_member(message, "type");
  // assistant_speaking only reaches the voice endpoint, and only a boolean true counts as active.
  if (type == "assistant_speaking") {
    const auto active = message.find("active");
    client.assistant_active = active != message.end() && active->is_boolean() && active->get<bool>();
    if (link_ != nullptr)
      link_->to_voice_endpoint(json_text({{"type", "assistant_speaking"}, {"active", client.assistant_active}}));
    return;
  }
  if (type == "pipeline_reset") {
    const std::string reason = string_member(message, "reason");
    // A missing reason becomes "reset"; an explicit empty reason stays empty.
    reset_pipeline(client, reason.empty() && !message.contains("reason") ? "reset" : reason);
    return;
  }
  relay_bookkeeping(client, type, message);
  if (!message.contains("at")) message["at"] = now;
  if (link_ != nullptr) link_->send_text(client.link_id, json_text(message));
  // gameSession is added after the page copy is sent, so only the app's copy carries it.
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
      // The map is trimmed back to kAudioRequestLimit by erasing the entry at begin().
      if (client.audio_requests.size() > kAudioRequestLimit) client.audio_requests.erase(client.audio_requests.begin());
    }
    // The office phone reply's request is remembered so first_audio can answer it.
    if (client.game_id == "tallyhall" && text_or_empty("reason") == "office phone")
      client.phone_request_id = text_or_empty("requestId");
  }
  // A stopped, aborted or failed reply forgets the phone request, so no greeting-ready message
  // follows.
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
      // Clamping before the cast keeps the conversion defined, and non-finite values print as "0".
      return std::isfinite(value) ? std::to_string(static_cast<long long>(std::clamp(value, -9e18, 9e18)))
                                  : std::string("0");
    };
    log("prefill: how=" + text_or_empty("how") + (flag("idle") ? " idle" : "") + (flag("partial") ? " partial" : "") +
        " computed=" + whole("computed") + " reused=" + whole("reused") + " ms=" + whole("ms"));
  }
  // The latest delta or final text replaces the previous one.
  if (type == "assistant_delta" || type == "assistant_done") client.assistant_text = text_or_empty("text");
}

void GameHost::send_app(nlohmann::json message, double now) {
  if (link_ == nullptr) return;
  if (!message.contains("at")) message["at"] = now;
  link_->send_voice_text(json_text(message));
}

void GameHost::reset_pipeline(Client& client, std::string_view reason) {
  // Clears all turn state before telling the voice endpoint to reset.
  client.open_turn.clear();
  client.confirmed_turn.clear();
  client.unconfirmed_turn.clear();
  client.barge_wait.reset();
  client.assistant_active = false;
  if (link_ != nullptr) link_->to_voice_endpoint(json_text({{"type", "reset"}, {"reason", reason}}));
}

void GameHost::relay_error(std::string_view message, double now) {
  // Errors go nowhere when no session exists.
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
    // A socket waits in pending_ only once it has an id.
    pending_.push_back(std::move(client));
  });
}

void GameHost::client_message(std::uint64_t peer, std::string_view text, double now) {
  raise_clock(now);
  // A socket that is the current session and has said hello is handled here. Unparsable or
  // non-object text becomes an empty object, and any exception is logged and relayed as a
  // game_error.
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
  // Otherwise the first message from a pending socket is its hello. Unknown peers are ignored, and
  // the socket leaves pending_ whatever the outcome.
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
  // Only a boolean true enables the world lifecycle.
  client.world_lifecycle = lifecycle != message.end() && lifecycle->is_boolean() && lifecycle->get<bool>();

  try {
    activate(client, now);
  } catch (...) {
    const std::string reason = current_exception_text();
    guarded("startup", now, [&] {
      // The client is "ours" when activate had already installed it in client_ before throwing.
      // Then a retry delay is set and the session is ended. A busy or recovering refusal only
      // closes this socket.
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
  // Only one session at a time, and only with a loaded model.
  if (client_ || !companion_.model_loaded()) throw std::runtime_error(std::string(kBusy));
  // Within the retry delay after a failed startup, hellos are refused.
  if (now < retry_after_) throw std::runtime_error(std::string(kRecovering));
  // From here on client_ holds the session, so a later throw ends it through the startup path.
  client_.emplace(std::move(accepted));
  Client& client = *client_;
  kept_visit_result_.reset();
  client.last_activity = now;
  client.next_ping = now + 1000;
  // Hooks are installed before the lease is requested, so the lease result can reach task_result.
  companion_.install_game_brain_hooks(make_hooks());
  // The handoff from suspension feeds start_visit, whose handoff block request_lease needs, so
  // this order is fixed.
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
  // If the rendered persona comes out empty, the raw personality text stands in, under its own
  // heading.
  if (persona.empty() && !personality.empty()) persona = "CURRENT PERSONALITY\n" + personality + "\n";
  const std::string prompt = embedded_text_asset(client.game_id == "tallyhall" ? kOfficePromptAsset : kWebPromptAsset);
  // The system text is the handoff block, then the game's prompt, then the persona.
  const std::string system = client.handoff_block + "\n" + prompt + "\n" + persona;
  // lease_requested marks that the next result on lease_ticket answers this acquire. When it is
  // false, task_result treats that result as a release and may close the session.
  client.lease_requested = true;
  client.lease_ticket = companion_.acquire_game(client.id, system, client.game_id);
  log("lease: acquiring " + client.game_id + " (system " + std::to_string(system.size()) +
      " chars, jar restoring=" + (companion_.restoring_jar() ? "1" : "0") + ")");
  // A refused lease throws into client_message's startup handling, which ends the session.
  if (client.lease_ticket == 0) throw std::runtime_error(std::string(kNoLease));
}

GameBrainHooks GameHost::make_hooks() {
  GameBrainHooks hooks;
  // Each hook runs guarded at the host clock and checks client_ and its runtime at call time, so a
  // result that arrives after the session has gone is ignored.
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
  // A kind-1 result matching reset_ticket finishes a restart. Only kind-4 results go on to the
  // lease and heartbeat checks.
  if (result.kind == 1 && result.ticket != 0 && result.ticket == client.reset_ticket) {
    client.reset_ticket = 0;
    restarted(client, result.error.empty(), result.error, clock_);
    return;
  }
  if (result.kind != 4) return;
  // Ticket 0 means a refused request, so it never matches.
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
      // The handoff counts as sent once the lease is granted, even if the session has already
      // ended.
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
    // The message prefers the task error, then the control text, then the generic no-lease
    // message.
    std::string message = !result.error.empty()          ? result.error
                          : !result.control.text.empty() ? result.control.text
                                                         : std::string(kNoLease);
    // The retry delay makes any hello during it fail with the recovering message.
    retry_after_ = clock_ + kRetryDelayMs;
    log("startup failed: " + message);
    relay_error(message, clock_);
    end_session("startup failed", clock_);
    return;
  }
  if (result.ticket != 0 && result.ticket == client.heartbeat_ticket) {
    client.heartbeat_ticket = 0;
    const bool failed = result.control.status != 200 || !result.error.empty();
    // A failed heartbeat is ignored while the session is restarting or already ended.
    if (failed && !client.ended && !client.restarting) {
      relay_error("Model connection lost: " + (!result.error.empty() ? result.error : result.control.text), clock_);
      end_session("model heartbeat failed", clock_);
    }
  }
}

void GameHost::build_runtime(Client& client, double now) {
  GameRuntime::Deps deps;
  deps.conversation = companion_.conversation();
  // The runtime's messages go through relay to whichever client is current, at the host clock.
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
  // The visit moves into the runtime, so client.visit is empty afterwards.
  options.visit = std::move(client.visit);
  options.serial = client.serial;
  // The old runtime is destroyed before the new one is built.
  client.runtime.reset();
  // Tests may bring their own runtimes; the program builds the one of the announced game.
  client.runtime = options_.make_runtime ? options_.make_runtime(std::move(deps), std::move(options), now)
                                         : make_runtime(std::move(deps), std::move(options), now);
  // A factory that returns null counts as a startup failure.
  if (!client.runtime) throw std::runtime_error("No runtime for this game.");
  client.runtime->set_carried_flag(carried_flag_);
}

void GameHost::first_audio(std::uint64_t serial) {
  if (!client_) return;
  Client& client = *client_;
  if (client.runtime) client.runtime->turn_timing(serial, clock_);
  // office_greeting_ready is sent only when the first audio belongs to the remembered phone
  // request. The request id is consumed, so the message goes out at most once.
  const auto found = client.audio_requests.find(serial);
  if (found == client.audio_requests.end() || client.phone_request_id.empty() ||
      found->second != client.phone_request_id)
    return;
  const std::string request = std::move(client.phone_request_id);
  client.phone_request_id.clear();
  send_to(client.link_id, {{"type", "office_greeting_ready"}, {"requestId", request}}, clock_);
}

bool GameHost::throttle() {
  // Returns true only when more than kThrottleMs have passed since the previous call. Every call
  // restarts the window, so repeated calls inside it keep returning false.
  const bool due = clock_ - throttle_at_ > kThrottleMs;
  throttle_at_ = clock_;
  return due;
}

void GameHost::apply_emotions(const nlohmann::json& emotions) {
  companion_.raise_clock(clock_);
  if (!emotions.is_object()) return;
  NamedLevels levels;
  for (const auto& [name, value] : emotions.items()) {
    // A non-number value becomes a NaN level.
    const double level = value.is_number() ? value.get<double>() : std::nan("");
    levels.push_back({js_text::to_utf16(name), level});
  }
  companion_.set_emotions(emotion_state_from_list(levels));
  std::u16string text = companion_.prompt_state_text();
  // The mood line is rewritten only when the prompt state already has one.
  if (replace_mood_line(text, u"mood=" + describe_emotions(clamp_emotions(levels))))
    companion_.set_prompt_state_text(std::move(text));
}

void GameHost::client_activity(std::uint64_t peer, double now) {
  raise_clock(now);
  if (client_ && client_->link_id == peer) client_->last_activity = now;
}

bool GameHost::active() const { return client_.has_value(); }

bool GameHost::runtime_ready() const {
  return client_ && client_->runtime && !client_->ended && client_->runtime->ready();
}

void GameHost::tick(double now) {
  guarded("tick", now, [&] {
    raise_clock(now);
    std::vector<std::uint64_t> expired;
    // Expired peers are collected first and closed after the erase.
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
      // An ended session only gets its return to the jar handled.
      tick_return(client, now);
      return;
    }
    // A pending capture whose deadline has passed is submitted as the player's turn.
    if (client.pending_capture && now >= client.pending_capture->deadline) submit_player_turn(client, true, now);
    // A silent transport ends the session before any ping or heartbeat is sent.
    if (now - client.last_activity > kSilenceLimitMs) {
      end_session("game transport heartbeat expired", now);
      return;
    }
    if (now >= client.next_ping) {
      client.next_ping = now + kPingIntervalMs;
      if (link_ != nullptr) link_->ping(client.link_id);
    }
    // At most one model heartbeat is in flight, and only after the lease has been granted.
    if (client.lease_granted && client.heartbeat_ticket == 0 && now - client.last_heartbeat >= kModelHeartbeatMs) {
      client.last_heartbeat = now;
      client.heartbeat_ticket = companion_.submit_heartbeat(client.id);
    }
    if (client.runtime) client.runtime->tick(now);
  });
}

double GameHost::next_deadline(double now) {
  raise_clock(now);
  // An active session is polled at a fixed interval.
  if (client_) return now + kActivePollMs;
  double earliest = std::numeric_limits<double>::infinity();
  // Waking a hair past the timeout makes tick see now - opened_at > kHelloTimeoutMs. With nothing
  // pending the result is infinity.
  for (const auto& client : pending_) earliest = std::min(earliest, client.opened_at + kHelloTimeoutMs + 0.001);
  return earliest;
}

GameRuntime* GameHost::live_runtime() const {
  // An ended session or a missing runtime gives null.
  return client_ && !client_->ended && client_->runtime ? client_->runtime.get() : nullptr;
}

}  // namespace pimlet
