#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "voice/voice_endpoint.h"

namespace pimlet::test {

// The voice sessions of one test: a factory of fake endpoints and the record of what every endpoint
// was told, shared with the test (the transport thread writes, the test thread reads, under a lock).
// Calls are recorded as lines: "open <status>", "text <text>", "outgoing <type> <0|1>",
// "audio <size>", "destroyed <session id>".
class FakeVoice : public std::enable_shared_from_this<FakeVoice> {
 public:
  // Sends a voice event through the endpoint's event sink (transport thread only).
  using Emit = std::function<void(std::string_view)>;
  using TextHook = std::function<void(std::string_view text, const Emit& emit)>;
  using AudioHook = std::function<void(std::string_view bytes, const Emit& emit)>;

  static std::shared_ptr<FakeVoice> make() { return std::make_shared<FakeVoice>(); }

  // A factory for `win::TransportOptions`; its endpoints report here.
  win::VoiceFactory factory();

  // What the endpoint does on a text or an audio message, besides recording it; set before the
  // endpoint is used. The hooks run on the transport thread.
  void on_text(TextHook hook);
  void on_audio(AudioHook hook);
  // An event for the current endpoint to send at its next tick; wakes the transport.
  void post(std::string event);
  // Endpoints made from now on start a model run of this length on their first audio message, on a
  // worker of their own that never looks at a cancel flag; destroying the endpoint waits for the run,
  // as a real session's teardown waits for its workers.
  void model_run(std::chrono::milliseconds length);
  // Waits until `count` endpoints are live (teardown may finish on another thread); false on time-out.
  bool wait_live(int count, std::chrono::milliseconds timeout);

  std::vector<std::string> calls() const;
  // Only the recorded lines that begin with `prefix`.
  std::vector<std::string> calls(std::string_view prefix) const;
  std::vector<std::string> session_ids() const;
  std::vector<double> audio_times() const;

  std::atomic<int> ticks{0};
  std::atomic<int> host_flags{0};  // set_host_flag calls
  std::atomic<bool> last_host_flag{false};
  std::atomic<int> live{0};  // endpoints made and not yet destroyed
  std::atomic<int> runs_started{0};
  std::atomic<double> deadline{std::numeric_limits<double>::infinity()};

 private:
  class Endpoint;
  friend class Endpoint;

  void record(std::string line);
  void ended();

  mutable std::mutex mutex_;
  std::condition_variable live_changed_;
  std::chrono::milliseconds model_run_{0};
  std::vector<std::string> calls_;
  std::vector<std::string> session_ids_;
  std::vector<double> audio_times_;
  std::vector<std::string> posted_;
  // Shared, so a hook with state of its own keeps it from call to call.
  std::shared_ptr<TextHook> text_hook_;
  std::shared_ptr<AudioHook> audio_hook_;
  std::function<void()> wake_;
};

}  // namespace pimlet::test
