// pimlet as the tests start it: the host is built from test doubles (the game host is the real one over
// them) and the memory probe always finds room, so a test drives the real entry without models or a
// large machine.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/make_host.h"
#include "app/program.h"
#include "game/host/game_host.h"
#include "platform/web_view.h"
#include "tests/support/fake_conversation_host.h"
#include "tests/support/fake_voice_endpoint.h"
#include "tests/support/game_fake_runtime.h"
#include "tests/support/game_session_doubles.h"

namespace {

// A brain for the page tests: every typed line gets a short reply whose speech is one 24,000-sample
// tone in a single binary frame.
void answer_typed_lines(pimlet::test::FakeConversationHost& conversation) {
  auto replies = std::make_shared<std::uint32_t>(0);
  // A test that cannot see the page asks for its voice-socket messages on standard error.
  const bool log = std::getenv("PIMLET_TEST_HOST_LOG_PAGE") != nullptr;
  conversation.set_on_page_message([replies, log](std::string_view json, const auto& page) {
    const auto message = nlohmann::json::parse(json, nullptr, false);
    if (log && message.is_object() && message.contains("type") && message["type"].is_string()) {
      std::fprintf(stderr, "test host: page message %s\n", message["type"].get<std::string>().c_str());
    }
    if (!page.text) return;
    if (!message.is_object() || message.value("type", "") != "text_message" || !message["text"].is_string()) return;
    const std::uint32_t serial = ++*replies;
    const std::string id = "native:" + std::to_string(serial);
    const std::string text = message["text"].get<std::string>();
    const std::string reply = "Woof! You said: " + text;
    page.text(nlohmann::json{{"type", "user_message"}, {"requestId", id}, {"text", text}}.dump());
    page.text(nlohmann::json{{"type", "assistant_start"}, {"requestId", id}, {"source", "text"},
                             {"audioSerial", serial}, {"audioBinary", true}}.dump());
    page.text(nlohmann::json{{"type", "assistant_done"}, {"requestId", id}, {"source", "text"}, {"text", reply},
                             {"act", nullptr}}.dump());
    constexpr int kSamples = 24000;
    std::string frame(16 + 2 * kSamples, '\0');
    const auto put32 = [&frame](std::size_t at, std::uint32_t value) {
      for (int i = 0; i < 4; ++i) frame[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    frame[0] = 1;
    put32(4, serial);
    put32(12, 24000);
    for (int n = 0; n < kSamples; ++n) {
      const double phase = 2.0 * std::numbers::pi * 440.0 * n / 24000.0;
      const auto sample = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(phase)));
      frame[16 + 2 * n] = static_cast<char>(sample & 0xFF);
      frame[17 + 2 * n] = static_cast<char>((sample >> 8) & 0xFF);
    }
    if (page.binary) page.binary(frame);
    page.text(nlohmann::json{{"type", "assistant_complete"}, {"requestId", id}}.dump());
  });
}

// The game host refers to its companion for its whole life: the companion is a base built before it.
struct CompanionHolder {
  std::unique_ptr<pimlet::test::TickedGameCompanion> companion;
};

// The real game host over a companion whose brain answers come on the conversation's tick, with
// runtimes that record what they are asked; its log lines go to the standard error.
class TestGameHost final : private CompanionHolder, public pimlet::GameHost {
 public:
  explicit TestGameHost(pimlet::test::FakeConversationHost& conversation)
      : CompanionHolder{std::make_unique<pimlet::test::TickedGameCompanion>(conversation)},
        GameHost(*CompanionHolder::companion, options()) {}

 private:
  static Options options() {
    Options options;
    options.log = [](std::string_view line) {
      std::fprintf(stderr, "Game host: %.*s\n", static_cast<int>(line.size()), line.data());
    };
    options.make_runtime = [](pimlet::GameRuntime::Deps deps, pimlet::GameRuntime::Options opts, double) {
      return std::make_unique<pimlet::test::FakeGameRuntime>(std::move(deps), std::move(opts));
    };
    return options;
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace pimlet;
  win::RunAppHooks hooks;
  hooks.memory = [] {
    win::SystemProbe probe;
    probe.ram_available = 32ull << 30;
    probe.ram_total = 64ull << 30;
    return probe;
  };
  hooks.factory = [](const win::HostContext&) {
    // A test asks for a failing assembly with the text to fail with.
    if (const char* failure = std::getenv("PIMLET_TEST_HOST_FAILURE")) throw std::runtime_error(failure);
    win::HostParts parts;
    auto conversation = std::make_unique<test::FakeConversationHost>();
    answer_typed_lines(*conversation);
    parts.game_host = std::make_unique<TestGameHost>(*conversation);
    parts.conversation = std::move(conversation);
    parts.voice_factory = test::FakeVoice::make()->factory();
    parts.brain_ready = parts.tts_ready = parts.asr_ready = true;
    parts.status_json = std::string(win::ready_status_json);
    return parts;
  };
  // Test machines often have no sound card: the page's microphone request must still reach the host.
  platform::WebView::use_mock_capture_devices();
  return win::run_program(argc, argv, hooks);
}
