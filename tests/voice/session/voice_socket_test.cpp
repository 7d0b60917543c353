// The voice socket end to end: the loopback server with the voice factory over a stack loaded from the
// set-up's synthetic models, and a WebSocket client sending espeak-ng speech as microphone packets.
// The server's clock is moved by the test, one packet at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ear_files.h"
#include "tests/support/voice_files_fixture.h"
#include "tests/support/voice_loop_rig.h"
#include "tests/support/wav_file.h"
#include "tests/support/websocket_client.h"
#include "transport/loopback_transport.h"
#include "voice/session/native_voice_endpoint.h"
#include "voice/stack/voice_stack.h"

namespace pimlet {
namespace {

using namespace std::chrono_literals;

// One microphone packet: the 16-byte header with the sample count, then 320 little-endian samples.
std::string packet(const float* samples) {
  std::string out(656, '\0');
  out[12] = static_cast<char>(320 & 0xFF);
  out[13] = static_cast<char>(320 >> 8);
  for (std::size_t i = 0; i < 320; ++i) {
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0F, 32767.0F / 32768.0F) * 32768.0F));
    out[16 + 2 * i] = static_cast<char>(s & 0xFF);
    out[17 + 2 * i] = static_cast<char>((s >> 8) & 0xFF);
  }
  return out;
}

// The server on its own thread, its clock in the test's hands.
class VoiceServer {
 public:
  explicit VoiceServer(std::shared_ptr<win::VoiceStack> stack) {
    win::TransportOptions options;
    options.web_root = root_.path();
    options.voice_factory = win::voice_factory(std::move(stack));
    options.brain_ready = true;
    options.recogniser_ready = true;
    options.port = 0;
    transport = std::make_unique<win::LoopbackTransport>(std::move(options), [this] { return now.load(); });
    thread_ = std::thread([this] {
      try {
        transport->run(stop_);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }
  ~VoiceServer() {
    stop_ = true;
    transport->waker()();
    thread_.join();
    EXPECT_FALSE(failure_) << "the transport thread failed";
  }

  std::string host() const { return transport->host_text(); }

  std::atomic<double> now{1000.0};
  std::unique_ptr<win::LoopbackTransport> transport;

 private:
  test::EarTempDir root_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::exception_ptr failure_;
};

TEST(VoiceSocket, SpeechPacketsDriveATurnToItsClose) {
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty());
  std::vector<float> speech(clips[0].samples.begin(),
                            clips[0].samples.begin() +
                                static_cast<std::ptrdiff_t>(std::min<std::size_t>(clips[0].samples.size(), 48'000)));
  speech.resize(speech.size() / 320 * 320 + 16'000, 0.0F);

  test::VoiceFolder folder;
  auto stack = win::load_voice(folder.files, test::voice_setup_silero(), [](std::string_view) {});
  VoiceServer server(stack);
  stack.reset();  // the factory holds the models now

  test::WebSocketClient client(server.transport->port());
  const std::string target = "/ws/pimlet?token=" + server.transport->session_token();
  ASSERT_EQ(client.handshake(test::upgrade_request(target, server.host(), "http://" + server.host())).status, 101);

  std::vector<nlohmann::json> events;
  const auto take = [&](const std::vector<test::WsFrame>& frames) {
    for (const auto& frame : frames) {
      if (frame.opcode == 1) events.push_back(nlohmann::json::parse(frame.payload));
    }
  };
  const auto seen = [&](const char* type) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.value("type", "") == type; });
  };

  ASSERT_TRUE(client.send_text(R"({"type":"start_audio"})"));
  take(client.round_trip());
  ASSERT_TRUE(seen("hello"));

  // Each packet is handled at its own time before the clock moves on: the ping's pong says so.
  for (std::size_t at = 0; at < speech.size(); at += 320) {
    server.now = server.now + 20;
    ASSERT_TRUE(client.send_binary(packet(speech.data() + at)));
    take(client.round_trip());
  }
  // Silence until the turn settles. The ear, the recogniser and SmartTurn work on their own threads in
  // real time: between packets the client waits for what the server pushes when they finish. On a loaded
  // machine the recogniser can outlast its time-out and be asked again, and a random-weight decode runs
  // to its full length, which under load has taken minutes: the waits are generous.
  constexpr std::chrono::milliseconds loaded_wait = 300s;
  const std::vector<float> quiet(320, 0.0F);
  const auto deadline = std::chrono::steady_clock::now() + loaded_wait;
  while (!seen("turn_close") && !seen("turn_drop") && std::chrono::steady_clock::now() < deadline) {
    server.now = server.now + 20;
    ASSERT_TRUE(client.send_binary(packet(quiet.data())));
    take(client.round_trip());
    if (auto pushed = client.next_message(20)) take({*pushed});
  }

  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.value("type", ""));
  const auto first = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  const auto end = static_cast<std::ptrdiff_t>(types.size());
  const auto closed_at = std::min(first("turn_close"), first("turn_drop"));
  ASSERT_LT(closed_at, end) << nlohmann::json(types).dump();
  EXPECT_LT(first("turn_open"), first("turn_pause"));
  EXPECT_LT(first("turn_pause"), closed_at);
  EXPECT_LT(first("turn_close_pending"), closed_at);
  // SmartTurn races the recogniser: its score counts only while the turn is still open, so it may be
  // missing, but never after the close.
  const auto score_at = first("turn_score");
  EXPECT_TRUE(score_at == end || (first("turn_open") < score_at && score_at < closed_at)) << nlohmann::json(types).dump();
  if (::testing::Test::HasFailure()) {
    for (const auto& e : events) std::cerr << e.dump().substr(0, 400) << '\n';
  }

  // Closing waits for the recogniser's and SmartTurn's step in progress, which a loaded machine stretches.
  ASSERT_TRUE(client.send(8, std::string("\x03\xe8", 2)));
  client.read_until_close(static_cast<int>(loaded_wait.count()));
  EXPECT_TRUE(client.closed());
}

}  // namespace
}  // namespace pimlet
