#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/transport/transport_rig.h"

namespace pimlet::test {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A real browser opens the voice socket of a running server: the handshake, masking, binary
// frames and a text reply as Chromium does them, not as our own client does.
TEST(BrowserVoiceSocket, HeadlessChromiumSendsAudioAndReadsTheReply) {
  if (!std::filesystem::exists(kChromium)) {
    GTEST_SKIP() << "no browser at " << kChromium << " (Debian package \"chromium\"): the browser check is skipped";
  }
  // The compiler cache makes __FILE__ relative to the build folder, so ctest names the source tree.
  const char* source = std::getenv("PIMLET_TEST_SOURCE_DIR");
  const auto page = (source != nullptr ? std::filesystem::path(source) / "tests"
                                       : std::filesystem::path(__FILE__).parent_path().parent_path()) /
                    "browser" / "voice_socket.html";
  ASSERT_TRUE(std::filesystem::exists(page)) << page;

  TransportRig rig;
  rig.root.write("voice_socket.html", read_file(page));
  rig.voice->on_audio(
      [frames = 0, bytes = std::size_t{0}](std::string_view audio, const FakeVoice::Emit& emit) mutable {
        ++frames;
        bytes += audio.size();
        const bool marked = audio.size() == 656 && static_cast<unsigned char>(audio.back()) == 0xA5;
        if (frames == 5) {
          emit("{\"type\":\"heard\",\"frames\":" + std::to_string(frames) + ",\"bytes\":" + std::to_string(bytes) +
               ",\"intact\":" + (marked ? "true" : "false") + "}");
        }
      });
  rig.start();

  TempDir profile;
  const auto output = profile.path() / "dom.html";
  const auto errors = profile.path() / "chromium.log";
  // The page holds its load event, and so the DOM dump, on a frame from this port, which takes
  // connections but never answers, until its socket has replied.
  PortBlocker hold;
  ASSERT_GT(hold.port(), 0);
  const std::string url = "http://" + rig.host() + "/voice_socket.html?token=" + rig.transport->session_token() +
                          "&hold=" + std::to_string(hold.port());
  // The browser's own flags keep it from reaching out, updating or prompting.
  const std::string command = std::string("timeout 120 ") + kChromium +
                              " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                              " --disable-background-networking --disable-component-update --disable-sync"
                              " --user-data-dir='" +
                              (profile.path() / "profile").string() + "' --dump-dom '" + url + "' > '" +
                              output.string() + "' 2> '" + errors.string() + "'";
  const int status = std::system(command.c_str());
  const std::string dom = read_file(output);
  ASSERT_EQ(status, 0) << command << "\n" << read_file(errors);

  EXPECT_NE(dom.find(R"(reply after hello: {"type":"heard","frames":5,"bytes":3280,"intact":true})"), std::string::npos)
      << dom << "\n"
      << read_file(errors);
  EXPECT_EQ(rig.voice->calls("audio"), std::vector<std::string>(5, "audio 656"));
  EXPECT_EQ(rig.voice->session_ids().size(), 1u);
}

}  // namespace
}  // namespace pimlet::test
