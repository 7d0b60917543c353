// Local clients that misbehave on purpose: each must cost at most its own connection, never the
// transport thread or the other pages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostile_local.h"
#include "tests/transport/transport_rig.h"
#include "transport/game_link.h"

namespace pimlet::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint8_t kText = 1, kClose = 8;
constexpr const char* kHealth = "GET /health HTTP/1.1\r\nHost: $HOST\r\n\r\n";

// Waits (a bounded number of short sleeps) until `done` holds on the test thread.
template <class Done>
bool eventually(Done done, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// /health on a fresh connection, answered within `timeout_ms`: the transport thread is alive and
// not held.
bool health_answered(const TransportRig& rig, int timeout_ms) {
  const auto response = http_exchange(rig.port(), rig.request(kHealth), timeout_ms);
  return response.status == 200 && response.body.starts_with("{\"ok\":true");
}

TEST(HostileClients, WritersIntoLingeringSocketsAreCutOffAndDoNotHoldTheLoop) {
  TransportRig rig;
  rig.start();
  std::vector<std::unique_ptr<PersistentWriter>> writers;
  for (int i = 0; i < 8; ++i) writers.push_back(std::make_unique<PersistentWriter>(rig.port(), rig.request(kHealth)));
  // Every writer has had its answer and is writing into the lingering socket (or already lost it).
  ASSERT_TRUE(eventually([&] {
    for (const auto& writer : writers) {
      if (!writer->answered() || (writer->written() < 262144 && !writer->cut_off())) return false;
    }
    return true;
  }));
  // The thread that drains the lingering sockets also answers this; a drain that follows the writers
  // would hold it for as long as they write.
  EXPECT_TRUE(health_answered(rig, 1000));
  // Each writer is cut off long before the 5 s a lingering socket may last.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& writer : writers) {
          if (!writer->finished()) return false;
        }
        return true;
      },
      3000));
  for (const auto& writer : writers) EXPECT_TRUE(writer->cut_off()) << writer->written();
  writers.clear();
  EXPECT_TRUE(health_answered(rig, 1000));
  EXPECT_EQ(rig.transport->stats().closed_done, 10u);
}

TEST(HostileClients, GamePageThatCannotTakeAFrameIsClosedNotTheLoop) {
  const struct {
    const char* name;
    std::size_t size;  // of each text the game host sends from its tick
    int count;         // texts in all
    std::string log;
  } cases[] = {
      // Far more than the kernel's buffers and the 1 MiB queue together, to a page that reads nothing.
      {"page stops reading", 60000, 400, "Native transport: game connection closed: Slow preview consumer\n"},
      {"text too large for a frame", 65536, 1, "Native transport: game connection closed: Preview event limit\n"},
  };
  for (const auto& c : cases) {
    TransportRig rig;
    std::atomic<std::uint64_t> game_peer{0};
    std::atomic<int> sent{0};
    const std::string text(c.size, 'g');
    rig.game.set_on_tick([&] {
      const std::uint64_t peer = game_peer.load();
      if (peer == 0 || sent >= c.count) return;
      for (int i = 0; i < 20 && sent < c.count; ++i, ++sent) rig.game.link()->send_text(peer, text);
    });
    rig.game.set_on_client_message([&](GameLink&, std::uint64_t peer, std::string_view message) {
      if (message == "ready") game_peer = peer;
    });
    rig.game.deadline = 0;  // a tick on every pass, as a running game asks for
    rig.start();
    WebSocketClient game(rig.port());
    ASSERT_EQ(rig.open_game(game).status, 101) << c.name;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(game.send_text("ready")) << c.name;
    ASSERT_TRUE(eventually([&] { return rig.game.closed_clients.load() == 1; })) << c.name;
    rig.game.deadline = kInf;
    EXPECT_TRUE(health_answered(rig, 1000)) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    // (Sending megabytes in one tick may also be reported as a stall on a slow machine.)
    EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("connection closed"), log.rfind("connection closed")) << c.name << "\n" << log;
    EXPECT_EQ(rig.transport->stats().closed_error, 1u) << c.name;
    rig.stop();  // a failed transport thread would be reported here
  }
}

TEST(HostileClients, PageCommandAnsweredBeyondTheQueueClosesTheSocket) {
  TransportRig rig;
  const std::string reply = "{\"type\":\"chunk\",\"pad\":\"" + std::string(60000, 'c') + "\"}";
  rig.conversation.set_on_page_message([&](std::string_view json, const FakeConversationHost::PageClient& page) {
    if (json.find("\"flood\"") == std::string_view::npos) return;
    // Far more than the kernel's buffers and the 1 MiB queue together.
    for (int i = 0; i < 400; ++i) page.text(reply);
  });
  rig.start();
  WebSocketClient client(rig.port());
  ASSERT_EQ(rig.open_voice(client).status, 101);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client.send_text(R"({"type":"flood"})"));
  const auto frames = client.read_until_close(10000);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(client.closed()) << "a page that lost messages must reconnect";
  std::size_t chunks = 0;
  for (const auto& frame : frames) chunks += frame.payload == reply ? 1 : 0;
  EXPECT_LT(chunks, 400u);
  EXPECT_NE(log.find("Native transport: voice connection closed: Slow preview consumer\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("command failed"), std::string::npos) << log;
  EXPECT_TRUE(health_answered(rig, 1000));
}

TEST(HostileClients, TextThatIsNotUtf8IsClosedWith1007) {
  const struct {
    const char* name;
    bool game;
    std::vector<std::pair<std::uint8_t, std::string>> frames;  // opcode (0x80 added: final), payload
    bool refused;
  } cases[] = {
      {"voice, a stray continuation byte", false, {{0x81, "{\"type\":\"x\x80\"}"}}, true},
      {"game, an overlong slash", true, {{0x81, "\xC0\xAF"}}, true},
      {"voice, a surrogate", false, {{0x81, "\xED\xA0\x80"}}, true},
      {"voice, a sequence cut by the end", false, {{0x81, "ok\xE2\x82"}}, true},
      // A character split across fragments is whole in the message.
      {"voice, a character across fragments", false, {{0x01, "caf\xC3"}, {0x80, "\xA9"}}, false},
      {"voice, bad only in the last fragment", false, {{0x01, "fine "}, {0x80, "\xFF"}}, true},
      {"game, four-byte characters", true, {{0x81, "\xF0\x9F\x90\xB6"}}, false},
      {"binary is not checked", false, {{0x82, "\xFF\xFE"}}, false},
  };
  for (const auto& c : cases) {
    TransportRig rig;
    rig.start();
    WebSocketClient client(rig.port());
    if (c.game) {
      ASSERT_EQ(rig.open_game(client).status, 101) << c.name;
    } else {
      ASSERT_EQ(rig.open_voice(client).status, 101) << c.name;
      client.next_message();  // the hello
    }
    testing::internal::CaptureStderr();
    for (const auto& [head, payload] : c.frames) {
      FrameShape shape;
      shape.fin = (head & 0x80) != 0;
      ASSERT_TRUE(client.send(head & 0x0F, payload, shape)) << c.name;
    }
    if (c.refused) {
      const auto frames = client.read_until_close();
      ASSERT_EQ(frames.size(), 1u) << c.name;
      EXPECT_EQ(frames[0].opcode, kClose) << c.name;
      EXPECT_EQ(frames[0].payload, std::string("\x03\xEF", 2)) << c.name;
      EXPECT_TRUE(client.closed()) << c.name;
    } else {
      client.round_trip();
      EXPECT_FALSE(client.closed()) << c.name;
    }
    rig.stop();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line =
        std::string("Native transport: ") + (c.game ? "game" : "voice") + " connection closed: Invalid UTF-8 text\n";
    EXPECT_EQ(log.find(line) != std::string::npos, c.refused) << c.name << "\n" << log;
    // A refused message reaches no handler.
    std::size_t handled = c.game ? rig.game.calls("message").size() : rig.conversation.calls("page").size();
    if (!c.game && c.frames[0].first == 0x82) handled = rig.voice->calls("audio").size();
    EXPECT_EQ(handled, c.refused ? 0u : 1u) << c.name;
    if (c.game) {
      EXPECT_EQ(rig.game.calls("closed").size(), c.refused ? 1u : 0u) << c.name;
    }
  }
}

// Run pass by pass with a clock the test moves; the connection was accepted at 1000.
TEST(HostileClients, RequestHeadMustBeCompleteWithinFiveSecondsOfAccept) {
  const struct {
    const char* name;
    std::string bytes;  // sent a little at a time, one part at each of 1500, 3000, 4500 and 5500
    double check_at;
    bool closed_idle;
  } cases[] = {
      {"a head that trickles in never finishes", "GET /health HTTP/1.1\r\nHost: x", 6000.002, true},
      {"one moment short of the limit", "GET /health HTTP/1.1\r\nHost: x", 6000.0, false},
      // A complete head with a body still to come is under the idle rule only.
      {"a body still arriving",
       "POST /api/images HTTP/1.1\r\nHost: $HOST\r\n$PASSOrigin: http://$HOST\r\n"
       "Content-Type: image/png\r\nContent-Length: 100\r\n\r\nabc",
       6000.002, false},
  };
  for (const auto& c : cases) {
    TransportRig rig({.manual_clock = true});
    RawConnection client(rig.port());
    ASSERT_TRUE(client.connected());
    double deadline = rig.pump(kInf);
    ASSERT_EQ(rig.transport->stats().accepted, 1u) << c.name;
    EXPECT_DOUBLE_EQ(deadline, 6000.001) << c.name;
    const std::string bytes = rig.request(c.bytes);
    const std::size_t part = bytes.size() / 4 + 1;
    const double times[] = {1500, 3000, 4500, 5500};
    for (std::size_t i = 0; i < 4; ++i) {
      rig.now = times[i];
      if (i * part < bytes.size()) {
        ASSERT_TRUE(client.send_all(bytes.substr(i * part, part))) << c.name;
      }
      while (rig.transport->stats().bytes_in < std::min(bytes.size(), (i + 1) * part)) deadline = rig.pump(kInf);
    }
    // Bytes that keep coming do not move the limit.
    if (c.closed_idle) {
      EXPECT_DOUBLE_EQ(deadline, 6000.001) << c.name;
    }
    rig.now = c.check_at;
    rig.pump(-kInf);
    EXPECT_EQ(rig.transport->stats().closed_idle, c.closed_idle ? 1u : 0u) << c.name;
  }
}

// Nine connections that never send a request head and reconnect whenever they are closed hold every
// place they can get for 10 s; the jar's /health probes, every 100 ms, and its voice socket, closed
// and opened again half-way, still get places: a newcomer takes the place of the oldest head-less one.
TEST(HostileClients, HeadlessConnectionsThatReconnectDoNotShutTheJarOut) {
  TransportRig rig;
  rig.start();
  auto voice = std::make_unique<WebSocketClient>(rig.port());
  ASSERT_EQ(rig.open_voice(*voice).status, 101);
  HeadlessCrowd crowd(rig.port(), 9);

  constexpr int kProbes = 100;
  int answered = 0;
  int reopened = 0;
  bool voice_works = false;
  const auto start = std::chrono::steady_clock::now();
  for (int probe = 0; probe < kProbes; ++probe) {
    // A schedule, not a wait: the probes keep their pace whatever the server does.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * probe));
    if (health_answered(rig, 1000)) ++answered;
    if (probe == kProbes / 2) {
      voice->send(kClose, std::string("\x03\xe8", 2));
      voice->read_until_close(5000);
      voice = std::make_unique<WebSocketClient>(rig.port());
      reopened = rig.open_voice(*voice).status;
      // The new socket is served: a ping comes back as its pong.
      voice_works = voice->send(9, "still here");
      for (auto frame = voice->next_frame(5000); voice_works; frame = voice->next_frame(5000)) {
        if (!frame) voice_works = false;
        if (frame && frame->opcode == 10 && frame->payload == "still here") break;
      }
    }
  }
  const auto stats = rig.transport->stats();
  std::printf("health answered %d of %d; the crowd reconnected %zu times; %llu places given up\n", answered, kProbes,
              crowd.reconnects(), static_cast<unsigned long long>(stats.closed_idle));
  EXPECT_GE(answered, 95);
  EXPECT_EQ(reopened, 101);
  EXPECT_TRUE(voice_works);
  EXPECT_GT(crowd.reconnects(), 0u) << "the crowd held places";
}

TEST(HostileClients, NamedPipesAreNeverOpenedAsFiles) {
  TransportRig rig;
  ASSERT_TRUE(make_fifo(rig.root.path() / "pipe.js"));
  ASSERT_TRUE(make_fifo(rig.outside.path() / "pipe.png"));
  rig.conversation.set_reply({200, "application/json", "", rig.outside.path() / "pipe.png", "image/png"});
  rig.start();
  const struct {
    const char* request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /pipe.js HTTP/1.1\r\nHost: $HOST\r\n\r\n", 404, "Not found"},
      {"GET /api/images/pipe HTTP/1.1\r\nHost: $HOST\r\n$PASS\r\n", 404, "{\"error\":\"Picture not found\"}"},
  };
  for (const auto& c : cases) {
    const auto response = rig.exchange(c.request);
    EXPECT_EQ(response.status, c.status) << c.request;
    EXPECT_EQ(response.body, c.body) << c.request;
  }
  EXPECT_TRUE(health_answered(rig, 1000)) << "the file opener is not stuck on a pipe";
}

TEST(LoopbackServerPort, RestartBindsItsPortWhileOldConnectionsWaitOut) {
  int port = 0;
  {
    TransportRig first;
    first.start();
    port = first.port();
    // The server closes these first, so their ends on its side wait in TIME_WAIT after it is gone.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first.exchange(kHealth).status, 200);
  }
  TransportRig second({.port = port});
  EXPECT_EQ(second.port(), port);
  second.start();
  EXPECT_EQ(second.exchange(kHealth).status, 200);
}

}  // namespace
}  // namespace pimlet::test
