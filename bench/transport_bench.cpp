// Transport benchmarks: wake-to-dispatch latency of the event loop under a steady 1 kHz waker, and the
// cost of parsing and checking one browser request. `transport_bench --serve ROOT SECONDS` instead runs
// the loopback server on a temporary port for SECONDS (it prints "port N"), for bench/transport_wrk.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/steady_clock.h"
#include "transport/event_loop.h"
#include "transport/http_request.h"
#include "transport/loopback_transport.h"
#include "transport/page_path.h"

namespace {

using namespace pimlet::win;

// Wake-to-dispatch latency: the waker thread stamps steady_ns() just before each wake(), and the
// benchmark thread measures from that stamp to the return of loop.wait. The waker steps `next`
// forward by 1 ms and uses sleep_until, so a late wake does not push back the ones after it.
void BM_WakeToDispatch(benchmark::State& state) {
  EventLoop loop;
  const auto wake = loop.waker();
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> woken_at{0};
  std::thread waker([&] {
    auto next = std::chrono::steady_clock::now();
    while (!done.load()) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      woken_at.store(pimlet::platform::steady_ns());
      wake();
    }
  });
  // max_iterations is the 3000 fixed by Iterations(3000) below, so the vector never reallocates
  // inside the timed loop.
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    // With an infinite timeout, only a wake (or other loop activity) ends the wait, so each
    // iteration consumes one dispatch.
    loop.wait(std::numeric_limits<double>::infinity());
    latencies.push_back(static_cast<double>(pimlet::platform::steady_ns() - woken_at.load()) / 1000.0);
  }
  // The waker checks `done` only at the top of its loop, so join can wait up to one more 1 ms
  // sleep and wake.
  done = true;
  waker.join();
  std::sort(latencies.begin(), latencies.end());
  // Index is floor(fraction × n), clamped to the last element; with n = 3000, 0.50 picks index
  // 1500 and 0.99 picks index 2970.
  const auto at = [&](double fraction) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(fraction * static_cast<double>(latencies.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = latencies.back();
  // The loop's own wake_us histogram percentile is reported beside the externally measured p99 for
  // comparison.
  state.counters["loop_p99_bound_us"] = static_cast<double>(histogram_percentile(loop.counters().wake_us, 0.99));
}
// Real time is needed because the benchmark thread spends most of each iteration blocked in wait,
// which costs almost no CPU time.
BENCHMARK(BM_WakeToDispatch)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseAndCheckRequest(benchmark::State& state) {
  // A full browser-style script request; its Host header matches the expected host passed to
  // check_request below.
  const std::string request =
      "GET /scripts/jar.js?v=12 HTTP/1.1\r\nHost: 127.0.0.1:8791\r\nConnection: keep-alive\r\n"
      "sec-ch-ua: \"Chromium\";v=\"120\"\r\nsec-ch-ua-mobile: ?0\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
      "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\nsec-ch-ua-platform: \"Linux\"\r\n"
      "Accept: */*\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\n"
      "Referer: http://127.0.0.1:8791/\r\nAccept-Encoding: gzip, deflate, br\r\nAccept-Language: "
      "en-GB,en;q=0.9\r\n\r\n";
  // Each iteration runs the whole per-request chain in order: locate the end of the head, parse
  // only up to that offset, check the head against the expected host, then map the target to a
  // file path.
  for (auto _ : state) {
    const auto end = find_head_end(request);
    const auto head = parse_head(std::string_view(request).substr(0, end));
    const auto check = check_request(head, "127.0.0.1:8791");
    auto path = page_file_path(head.target);
    benchmark::DoNotOptimize(check);
    benchmark::DoNotOptimize(path);
  }
  // Lets the report show throughput in request bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_ParseAndCheckRequest);

// Port 0 lets the OS choose a free port; the "port N" line is flushed at once so a script reading
// piped stdout sees it while the server runs.
int serve(const char* root, const char* seconds) {
  TransportOptions options;
  options.web_root = root;
  options.port = 0;
  LoopbackTransport transport(std::move(options));
  std::printf("port %d\n", transport.port());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread thread([&] { transport.run(stop); });
  // atoi returns 0 for non-numeric text, in which case the server stops almost immediately.
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
  stop = true;
  // Setting stop alone does not end a blocked wait; the waker call makes run() return to check the
  // flag.
  transport.waker()();
  thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly four arguments starting with --serve run the server instead of the benchmarks.
  if (argc == 4 && std::string_view(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  // Any argument Google Benchmark does not recognise ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
