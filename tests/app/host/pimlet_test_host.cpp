// pimlet as the tests start it: the host is built from test doubles and the memory probe always
// finds room, so a test drives the real entry without models or a large machine.

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "app/make_host.h"
#include "app/program.h"
#include "tests/support/fake_conversation_host.h"
#include "tests/support/fake_game_host.h"
#include "tests/support/fake_voice_endpoint.h"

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
    parts.conversation = std::make_unique<test::FakeConversationHost>();
    parts.game_host = std::make_unique<test::FakeGameHost>();
    parts.voice_factory = test::FakeVoice::make()->factory();
    parts.brain_ready = parts.tts_ready = parts.asr_ready = true;
    parts.status_json = std::string(win::ready_status_json);
    return parts;
  };
  return win::run_program(argc, argv, hooks);
}
