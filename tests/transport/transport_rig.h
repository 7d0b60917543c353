/*
 * Shared fixture for the transport tests. TempDir makes and removes a scratch folder, replace_all
 * fills placeholders in request text, and TransportRig builds a LoopbackTransport over a web root
 * of known files with fake conversation, game and voice hosts. A test either calls start, which
 * runs the loop on a thread until stop sets the flag and wakes it, or drives single passes with
 * pump. The fakes and the clock value are public so tests can script them and read their recorded
 * calls.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/byte_pattern.h"
#include "tests/support/fake_conversation_host.h"
#include "tests/support/fake_game_host.h"
#include "tests/support/fake_voice_endpoint.h"
#include "tests/support/http_client.h"
#include "tests/support/websocket_client.h"
#include "transport/loopback_transport.h"

namespace pimlet::test {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  // Two values from std::random_device make up the folder name, so rigs made at once get separate
  // folders; create_directories throws if the folder cannot be made.
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("pimlet-transport-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps remove_all from throwing in a destructor; a folder that cannot
  // be removed is left behind silently.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Parent folders of relative are created first, so names such as sub/index.html work; binary
  // mode writes content byte for byte.
  void write(const std::string& relative, std::string_view content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  std::filesystem::path path_;
};

// Searching again from at + to.size() skips the text just inserted, so a replacement that itself
// contains from is not replaced again.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

inline constexpr std::string_view kIndexHtml = "<h1>the jar</h1>";
inline constexpr std::string_view kSubIndexHtml = "<h1>a room of the jar</h1>";
inline constexpr std::string_view kAppJs = "console.log('woof');";
inline constexpr std::size_t kBigFileSize = 1300000;

struct RigOptions {
  bool conversation = true;
  bool game_host = true;
  bool voice = true;  // a fake voice endpoint per voice socket
  std::string status_json = "{}";
  int port = 0;
  bool manual_clock = false;  // "now" is `TransportRig::now`, moved by the test
};

// A server on a free port of 127.0.0.1 with a temporary web root and fake conversation and game
// host. Run it on its own thread (`start`) or pass by pass on the test thread (`pump`).
class TransportRig {
 public:
  // The web root holds a nested index, an empty file, a file named like a device, and a
  // 1,300,000-byte file for the large-transfer cases.
  explicit TransportRig(RigOptions options = {}) {
    root.write("index.html", kIndexHtml);
    root.write("sub/index.html", kSubIndexHtml);
    root.write("app.js", kAppJs);
    root.write("styles.css", "body{}");
    root.write("con.txt", "a device name on some systems");
    root.write("empty.txt", "");
    root.write("big.bin", patterned_bytes(kBigFileSize));
    outside.write("secret.txt", "not for pages");
    // outside.html links to a file in a second folder outside the web root, inside.js to a file
    // within it, so tests can tell the two kinds of link apart.
    std::filesystem::create_symlink(outside.path() / "secret.txt", root.path() / "outside.html");
    std::filesystem::create_symlink(root.path() / "app.js", root.path() / "inside.js");

    win::TransportOptions transport_options;
    transport_options.web_root = root.path();
    transport_options.conversation = options.conversation ? &conversation : nullptr;
    transport_options.game_host = options.game_host ? &game : nullptr;
    if (options.voice) transport_options.voice_factory = voice->factory();
    transport_options.status_json = options.status_json;
    transport_options.brain_ready = true;
    transport_options.speech_ready = false;
    transport_options.recogniser_ready = true;
    transport_options.port = options.port;
    win::TransportClock clock;
    // With manual_clock the transport reads the atomic now, which starts at 1000.0 and is moved by
    // the test; otherwise an empty TransportClock is passed.
    if (options.manual_clock) clock = [this] { return now.load(); };
    transport = std::make_unique<win::LoopbackTransport>(std::move(transport_options), std::move(clock));
  }

  ~TransportRig() { stop(); }

  // An exception from run is kept in failure_ and reported by stop on the test thread.
  void start() {
    thread_ = std::thread([this] {
      try {
        transport->run(stop_);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }

  // A rig that was never started or is already stopped has no joinable thread, so this returns at
  // once; the destructor calls it either way.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    // stop_ is set before the waker is called, so the loop, once woken, can see the flag.
    transport->waker()();
    thread_.join();
    if (failure_) {
      try {
        std::rethrow_exception(failure_);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the transport thread failed: " << error.what();
      }
    }
  }

  // One pass on the test thread.
  double pump(double deadline) { return transport->pass(deadline); }

  int port() const { return transport->port(); }
  std::string host() const { return transport->host_text(); }

  // Fills in "$HOST", "$PORT" and "$PASS" (the header line of the run cookie a page gets for the token).
  std::string request(std::string text) const {
    // $PASS expands to a whole Cookie line ending in CRLF, so request text places it directly
    // before the next header, as in $PASSOrigin:.
    replace_all(text, "$HOST", host());
    replace_all(text, "$PORT", std::to_string(port()));
    replace_all(text, "$PASS", pass());
    return text;
  }

  HttpResponse exchange(const std::string& text) const { return http_exchange(port(), request(text)); }

  std::string origin() const { return "http://" + host(); }
  // The run cookie as a ready header line, which game sockets need in addition to a matching
  // Origin.
  std::string pass() const { return "Cookie: " + transport->run_cookie() + "\r\n"; }
  std::string voice_target() const { return "/ws/pimlet?token=" + transport->session_token(); }
  // Opens the voice socket (or the game socket) on `client` with the page's own Origin.
  HttpResponse open_voice(WebSocketClient& client) const {
    return client.handshake(upgrade_request(voice_target(), host(), origin()));
  }
  HttpResponse open_game(WebSocketClient& client) const {
    return client.handshake(upgrade_request("/ws/game", host(), origin(), "dGhlIHNhbXBsZSBub25jZQ==", pass()));
  }

  TempDir root;
  TempDir outside;
  FakeConversationHost conversation;
  FakeGameHost game;
  std::shared_ptr<FakeVoice> voice = FakeVoice::make();
  std::atomic<double> now{1000.0};
  // transport is declared after the hosts and the clock value it is given, so it is destroyed
  // before them.
  std::unique_ptr<win::LoopbackTransport> transport;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::exception_ptr failure_;
};

}  // namespace pimlet::test
