#include "transport/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/support/http_client.h"

namespace pimlet::win {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t total(const Histogram& h) { return std::accumulate(h.begin(), h.end(), std::uint64_t{0}); }

// A listening socket watched by the loop; a client connecting to it is a socket event.
struct WatchedListener {
  explicit WatchedListener(EventLoop& loop) {
    socket = platform::tcp_socket();
    EXPECT_TRUE(platform::bind_loopback(socket, 0));
    EXPECT_TRUE(platform::listen_on(socket, 4));
    port = platform::local_port(socket);
    EXPECT_TRUE(loop.watch(socket.fd()));
  }
  platform::Socket socket;
  int port = -1;
};

// Returns the scripted times in order, then the last one forever.
TransportClock scripted(std::vector<double> times) {
  auto state = std::make_shared<std::pair<std::vector<double>, std::size_t>>(std::move(times), 0);
  return [state] {
    auto& [list, next] = *state;
    const double value = list[std::min(next, list.size() - 1)];
    ++next;
    return value;
  };
}

TEST(HistogramBucket, PowersOfTwo) {
  const struct {
    std::uint64_t us;
    int bucket;
  } cases[] = {{0, 0},
               {1, 0},
               {2, 1},
               {3, 1},
               {4, 2},
               {7, 2},
               {8, 3},
               {1023, 9},
               {1024, 10},
               {32767, 14},
               {32768, 15},
               {65536, 15},
               {std::uint64_t{1} << 40, 15},
               {std::numeric_limits<std::uint64_t>::max(), 15}};
  for (const auto& c : cases) EXPECT_EQ(histogram_bucket(c.us), c.bucket) << c.us;
}

TEST(EventLoop, DeadlineNotAheadReturnsAtOnce) {
  EventLoop loop;
  const double now = steady_ms();
  EXPECT_EQ(loop.wait(now - 1.0), EventLoop::kImmediate);
  EXPECT_EQ(loop.wait(-kInf), EventLoop::kImmediate);

  // A pending socket event is reported with it, and taken: the next immediate wait is plain again.
  WatchedListener listener(loop);
  test::RawConnection client(listener.port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(loop.wait(kInf), EventLoop::kNetwork);  // blocks until the connection is reported
  test::RawConnection second(listener.port);
  ASSERT_TRUE(second.connected());
  // The second report may land a moment after connect returns; a blocking wait observes it first
  // when the immediate one does not.
  const int immediate = loop.wait(-kInf);
  EXPECT_TRUE(immediate == (EventLoop::kImmediate | EventLoop::kNetwork) || immediate == EventLoop::kImmediate);
  if (immediate == EventLoop::kImmediate) {
    EXPECT_EQ(loop.wait(kInf), EventLoop::kNetwork);
  }
  EXPECT_EQ(loop.wait(-kInf), EventLoop::kImmediate);

  const auto c = loop.counters();
  EXPECT_EQ(c.waits, c.immediate + (immediate == EventLoop::kImmediate ? 2u : 1u));
  EXPECT_EQ(c.network, 2u);
  EXPECT_EQ(c.woke, 0u);
}

TEST(EventLoop, TenWakesFromAnotherThreadGiveOneWakeUp) {
  EventLoop loop;
  const auto wake = loop.waker();
  std::thread other([wake] {
    for (int i = 0; i < 10; ++i) wake();
  });
  other.join();

  EXPECT_EQ(loop.wait(kInf), EventLoop::kWoke);
  // Nothing is left pending: the next wait runs to its deadline.
  EXPECT_EQ(loop.wait(steady_ms() + 2.0), EventLoop::kTimer);

  const auto c = loop.counters();
  EXPECT_EQ(c.woke, 1u);
  EXPECT_EQ(total(c.wake_us), 1u);
  EXPECT_EQ(c.timer, 1u);
  EXPECT_EQ(total(c.late_us), 1u);
}

TEST(EventLoop, WakeWhileBlockedEndsAnInfiniteWait) {
  EventLoop loop;
  const auto wake = loop.waker();
  std::thread other([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake();
  });
  EXPECT_EQ(loop.wait(kInf), EventLoop::kWoke);
  other.join();
  // The wake was observed after the loop had blocked, so its latency is a real sample.
  EXPECT_EQ(total(loop.counters().wake_us), 1u);
}

TEST(EventLoop, EarlyTimerIsWaitedOnAgain) {
  // The timer fires when the clock still reads 4 (before the deadline of 5), is counted early and
  // re-armed; the second expiry at 6 is on time and 1,000 us late.
  EventLoop loop(scripted({0.0, 4.0, 6.0}));
  EXPECT_EQ(loop.wait(5.0), EventLoop::kTimer);
  const auto c = loop.counters();
  EXPECT_EQ(c.early, 1u);
  EXPECT_EQ(c.timer, 1u);
  EXPECT_EQ(c.late_us[static_cast<std::size_t>(histogram_bucket(1000))], 1u);
  EXPECT_EQ(total(c.late_us), 1u);
}

TEST(EventLoop, TimerExpiredDuringAWakeIsStillReported) {
  // The clock reads 0 and 0.5 in the first wait and 0.5 and 2 in the second: the deadline of 1 is
  // ahead when each wait starts, and has passed when the second returns.
  EventLoop loop(scripted({0.0, 0.5, 0.5, 2.0}));
  const auto wake = loop.waker();
  wake();
  EXPECT_EQ(loop.wait(1.0), EventLoop::kWoke);  // the timer is armed (1 ms) but has not fired
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  wake();
  // The same deadline again is not re-armed, so the expiry armed by the first wait is still there.
  EXPECT_EQ(loop.wait(1.0), EventLoop::kWoke | EventLoop::kTimer);
  const auto c = loop.counters();
  EXPECT_EQ(c.timer, 1u);
  EXPECT_EQ(c.early, 0u);
  EXPECT_EQ(c.late_us[static_cast<std::size_t>(histogram_bucket(1000))], 1u);
}

TEST(EventLoop, WakerMayOutliveTheLoop) {
  std::function<void()> wake;
  {
    EventLoop loop;
    wake = loop.waker();
  }
  wake();
  wake();
  SUCCEED();
}

TEST(EventLoop, NanDeadlineWaitsLikeInfinity) {
  EventLoop loop;
  const auto wake = loop.waker();
  wake();
  EXPECT_EQ(loop.wait(std::numeric_limits<double>::quiet_NaN()), EventLoop::kWoke);
}

}  // namespace
}  // namespace pimlet::win
