#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "tests/support/block_burst.h"
#include "tests/transport/transport_rig.h"

namespace pimlet::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The captured log without stall reports: a loaded machine may take over 100 ms for a pass that
// handles megabytes, and says so.
std::string without_stalls(const std::string& log) {
  std::string kept;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string_view line(log.data() + at, end - at);
    if (line.find("stalled the transport thread") == std::string_view::npos) kept += line;
    at = end;
  }
  return kept;
}

std::uint64_t closed_count(const TransportRig& rig) {
  const auto s = rig.transport->stats();
  return s.closed_done + s.closed_eof + s.closed_error + s.closed_idle;
}

// These tests run the loop pass by pass on the test thread, most with a clock the test moves.

TEST(MainLoop, IdleHttpPeerIsClosedAfterFiveSeconds) {
  TransportRig rig({.manual_clock = true});  // now = 1000
  RawConnection client(rig.port());
  ASSERT_TRUE(client.connected());
  const double deadline = rig.pump(kInf);  // returns once the connection is reported
  ASSERT_EQ(rig.transport->stats().accepted, 1u);
  EXPECT_DOUBLE_EQ(deadline, 6000.001);

  rig.now = 6000.0;  // exactly 5,000 ms of silence is not yet idle
  rig.pump(-kInf);
  EXPECT_EQ(rig.transport->stats().closed_idle, 0u);

  rig.now = 6000.002;
  rig.pump(-kInf);
  EXPECT_EQ(rig.transport->stats().closed_idle, 1u);
  const auto received = client.read_until_close(5000);
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");
}

TEST(MainLoop, NextDeadline) {
  const struct {
    bool game_host;
    double game_deadline;
    bool with_peer;
    double expected;
  } cases[] = {
      {false, 0, false, kInf},       {true, kInf, false, kInf},
      {true, kNaN, false, kInf},  // a NaN counts as no deadline
      {true, 1234.5, false, 1234.5}, {true, kInf, true, 6000.001},
      {true, kNaN, true, 6000.001},  {true, 3000, true, 3000},
  };
  for (const auto& c : cases) {
    TransportRig rig({.game_host = c.game_host, .manual_clock = true});
    rig.game.deadline = c.game_deadline;
    std::unique_ptr<RawConnection> client;
    if (c.with_peer) client = std::make_unique<RawConnection>(rig.port());
    const double deadline = rig.pump(c.with_peer ? kInf : -kInf);
    if (std::isinf(c.expected)) {
      EXPECT_TRUE(std::isinf(deadline) && deadline > 0) << deadline;
    } else {
      EXPECT_DOUBLE_EQ(deadline, c.expected);
    }
    // Only a voice socket brings the conversation's deadline in.
    EXPECT_EQ(rig.conversation.deadline_queries, 0);
  }
}

TEST(MainLoop, GameHostTickedEveryPassConversationOnlyWithItsVoiceSocket) {
  TransportRig rig({.manual_clock = true});
  RawConnection client(rig.port());
  ASSERT_TRUE(client.send_all(rig.request("GET /health HTTP/1.1\r\nHost: $HOST\r\n")));  // not finished
  rig.pump(kInf);
  for (int i = 0; i < 4; ++i) rig.pump(-kInf);
  EXPECT_EQ(rig.game.ticks, 5);
  EXPECT_EQ(rig.game.deadline_queries, 5);
  EXPECT_EQ(rig.conversation.ticks, 0);
  EXPECT_EQ(rig.transport->stats().accepted, 1u);
}

TEST(MainLoop, SlowHandlerCallsAreReportedAsStalls) {
  const struct {
    double took;
    bool stall;
  } cases[] = {{100.0, false}, {150.0, true}};
  for (const auto& c : cases) {
    TransportRig rig({.manual_clock = true});
    rig.game.set_on_tick([&rig, took = c.took] { rig.now = rig.now + took; });
    testing::internal::CaptureStderr();
    rig.pump(-kInf);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.transport->stats().stalls, c.stall ? 1u : 0u);
    EXPECT_EQ(log, c.stall ? "Native transport: game poll stalled the transport thread for 150 ms\n" : "");
  }
}

TEST(MainLoop, TheLoopsThreadFindsItsHeapReady) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators keep no per-thread heaps";
#else
  // A burst of small allocations in the first pass, as a large game world makes, takes no page of
  // fresh memory.
  TransportRig rig;
  std::atomic<long> faults{-1};
  rig.game.set_on_tick([&faults] {
    if (faults.load() < 0) faults = small_block_burst().faults;
  });
  rig.start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (faults.load() < 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(faults.load(), 0) << "no pass ran";
  EXPECT_LT(faults.load(), 40);
#endif
}

TEST(MainLoop, ConversationWakerEndsTheWait) {
  TransportRig rig;
  const auto wake = rig.conversation.wake();
  ASSERT_TRUE(wake);
  std::thread worker([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    wake();
  });
  rig.pump(kInf);  // nothing else can end this wait
  worker.join();
  EXPECT_EQ(rig.transport->stats().woke, 1u);
}

TEST(MainLoop, IngressLimitOfAnHttpPeer) {
  // A picture upload of the largest size with a long head (about 10 KB). Everything but its last body
  // byte is read first; then the last byte arrives with `extra` bytes behind it in one segment.
  const struct {
    std::size_t extra;
    bool refused;
  } cases[] = {{0, false}, {8500, true}};
  const std::string body = patterned_bytes(8388608);
  for (const auto& c : cases) {
    TransportRig rig;
    rig.conversation.set_reply({201, "application/json", "{}", {}, {}});
    const std::string head =
        rig.request("POST /api/images HTTP/1.1\r\nHost: $HOST\r\n$PASSX-Pad: " + std::string(10000, 'p') +
                    "\r\nContent-Length: 8388608\r\n\r\n");
    const std::string all = head + body + std::string(c.extra, 'x');
    const std::size_t first = head.size() + body.size() - 1;
    RawConnection client(rig.port());
    ASSERT_TRUE(client.connected());

    std::size_t sent = 0;
    double deadline = -kInf;
    while (rig.transport->stats().bytes_in < first) {
      if (sent < first) sent += client.send_some(std::string_view(all).substr(sent, first - sent));
      deadline = rig.pump(deadline);
      // Bytes left unread with nothing to announce them would leave the peer to go idle.
      ASSERT_EQ(closed_count(rig), 0u) << "closed after " << rig.transport->stats().bytes_in << " bytes";
    }
    ASSERT_EQ(rig.transport->stats().bytes_in, first);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send_all(std::string_view(all).substr(first)));
    RawConnection::Received received;
    while (!received.closed) {
      deadline = rig.pump(deadline);
      const auto part = client.read_available();
      received.bytes += part.bytes;
      received.closed = part.closed;
    }
    const std::string log = without_stalls(testing::internal::GetCapturedStderr());

    if (c.refused) {
      EXPECT_EQ(received.bytes, "");
      EXPECT_EQ(log, "Native transport: http connection closed: Ingress limit\n");
      EXPECT_EQ(rig.transport->stats().closed_error, 1u);
      EXPECT_TRUE(rig.conversation.http_calls().empty());
    } else {
      EXPECT_EQ(parse_response(received.bytes).status, 201) << received.bytes;
      EXPECT_EQ(log, "");
      const auto calls = rig.conversation.http_calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_TRUE(calls[0].body == body);
    }
  }
}

TEST(MainLoop, BlockedSendWaitsForTheSocketInsteadOfSpinning) {
  // Larger than what the kernel buffers of a loopback connection can take.
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  const std::string content = patterned_bytes(kSize);
  TransportRig rig;
  rig.root.write("huge.bin", content);
  RawConnection client(rig.port());
  ASSERT_TRUE(client.send_all(rig.request("GET /huge.bin HTTP/1.1\r\nHost: $HOST\r\n\r\n")));
  // Pass until the file is being sent and the client's unread bytes fill the socket: the next
  // deadline is then the idle one, not "at once".
  double deadline = -kInf;
  for (int i = 0; i < 10000 && (deadline <= win::steady_ms() || rig.transport->stats().bytes_out == 0); ++i) {
    deadline = rig.pump(deadline);
  }
  EXPECT_GT(rig.transport->stats().bytes_out, 0u);
  EXPECT_GT(deadline - win::steady_ms(), 4000.0);
  EXPECT_LT(rig.transport->stats().bytes_out, kSize);

  // Reading on the client side opens the socket again, which ends the wait.
  std::string received;
  bool closed = false;
  while (!closed) {
    const auto part = client.read_available();
    received += part.bytes;
    closed = part.closed;
    if (!closed) deadline = rig.pump(deadline);
  }
  const auto response = parse_response(received);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body == content) << response.body.size();
  EXPECT_EQ(rig.transport->stats().closed_idle, 0u);
}

TEST(MainLoop, StatisticsLineAtDestruction) {
  auto rig = std::make_unique<TransportRig>();
  rig->pump(-kInf);
  rig->pump(-kInf);
  testing::internal::CaptureStderr();
  rig.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      log.starts_with("Native transport: 2 iterations (woke 0, network 0, timer 0, immediate 2); "
                      "wake->dispatch p50<=0 us p99<=0 us; timer late p99<=0 us; max iteration "))
      << log;
  EXPECT_TRUE(log.ends_with(" B; stalls 0; peers 0 accepted, 0 rejected\n")) << log;
}

}  // namespace
}  // namespace pimlet::test
