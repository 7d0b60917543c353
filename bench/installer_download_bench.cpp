// The installer's download path end to end on a 1 GiB file from the loopback test server: receive,
// write at offsets and hash as it arrives, beside the curl program fetching the same file from the
// same server into the same folder. Throughput is bytes per second (real time). The CPU column is the
// receiving thread's alone (writing and hashing run on the installer's writer thread); the peer's
// counter is the curl process's user and system seconds per GiB. The file is made once in the set-up cache
// ($PIMLET_BENCH_DIR overrides the folder).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "install/installer/file_hashing.h"
#include "install/installer/installer_impl.h"
#include "install/installer/sha256.h"
#include "tests/support/download_server.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 1ull << 30;

fs::path bench_folder() {
  if (const char* dir = std::getenv("PIMLET_BENCH_DIR"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".cache" / "pimlet" / "bench" / "download";
}

struct Fixture {
  fs::path served = bench_folder() / "served";
  fs::path local = bench_folder() / "local";
  std::unique_ptr<pimlet::test::DownloadServer> server;

  Fixture() {
    fs::create_directories(served);
    fs::create_directories(local);
    const fs::path file = served / "model.bin";
    std::error_code error;
    if (fs::file_size(file, error) != kFileSize) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      std::vector<char> block(1 << 20);
      for (std::uint64_t done = 0; done < kFileSize; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((done + i) * 2654435761u >> 13);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    server = std::make_unique<pimlet::test::DownloadServer>(served);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_InstallerDownload(benchmark::State& state) {
  Fixture& f = fixture();
  auto impl = std::make_shared<pimlet::ModelInstaller::Impl>();
  impl->base_url = f.server->base_url();
  pimlet::Sha256 hasher;
  pimlet::ReadBuffers buffers;
  const fs::path target = f.local / "model.bin";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    std::string error;
    const auto result = impl->download_file("model.bin", target, kFileSize, 0, error, hasher, buffers);
    if (!result.ok || !result.hashed) {
      state.SkipWithError(error.empty() ? "not hashed" : error.c_str());
      break;
    }
    benchmark::DoNotOptimize(hasher.finish_hex());
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_InstallerDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlProgramPeer(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.local / "model-curl.bin";
  const fs::path times = f.local / "curl-times.txt";
  // bash's time keyword reports the child's user and system seconds.
  const std::string command = "bash -c \"TIMEFORMAT='%3U %3S'; { time curl -sS --fail -o '" + target.string() + "' '" +
                              f.server->base_url() + "model.bin' ; } 2> '" + times.string() + "'\"";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.PauseTiming();
    double user = 0;
    double system = 0;
    std::ifstream(times) >> user >> system;
    cpu += user + system;
    state.ResumeTiming();
  }
  fs::remove(target);
  fs::remove(times);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["curl_cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CurlProgramPeer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
