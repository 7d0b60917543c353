// The installer's SHA-256 paths. In memory: `Sha256` against the digest context it wraps, fed the
// same 4 MiB blocks (the crypto library's own update loop; the ratio shows what the wrapper costs).
// On disk: `hash_file` on a 1 GiB file read past the page cache and through it, beside a plain
// read loop of the same blocks (the disk's ceiling) and the system's `sha256sum` on the same file.
// The file is made once in the set-up cache ($PIMLET_BENCH_DIR overrides the folder); buffered
// figures after the first run measure the page cache, not the disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "install/installer/file_hashing.h"
#include "install/installer/sha256.h"
#include "platform/block_file.h"
#include "platform/sha256_context.h"

namespace {

namespace fs = std::filesystem;
using pimlet::kReadBlockSize;

constexpr std::uint64_t kFileSize = 1ull << 30;

std::vector<unsigned char> block() {
  std::vector<unsigned char> bytes(kReadBlockSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  return bytes;
}

void BM_Sha256(benchmark::State& state) {
  const auto bytes = block();
  pimlet::Sha256 hasher;
  for (auto _ : state) {
    hasher.add(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(hasher.finish_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256);

void BM_Sha256_EvpPeer(benchmark::State& state) {
  const auto bytes = block();
  auto context = pimlet::platform::Sha256Context::create();
  pimlet::platform::Sha256Digest digest{};
  for (auto _ : state) {
    context->update(bytes.data(), bytes.size());
    context->finish(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256_EvpPeer);

fs::path big_file() {
  fs::path dir;
  if (const char* over = std::getenv("PIMLET_BENCH_DIR"); over != nullptr && *over != '\0') {
    dir = over;
  } else if (const char* cache = std::getenv("PIMLET_CACHE"); cache != nullptr && *cache != '\0') {
    dir = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    dir = fs::path(home) / ".cache" / "pimlet";
  }
  const fs::path file = dir / "bench-hash-1g.bin";
  std::error_code error;
  if (fs::file_size(file, error) != kFileSize) {
    fs::create_directories(dir, error);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto bytes = block();
    for (std::uint64_t done = 0; done < kFileSize; done += bytes.size()) {
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  return file;
}

void BM_HashFile(benchmark::State& state) {
  const fs::path file = big_file();
  pimlet::ReadBuffers buffers;
  buffers.unbuffered = state.range(0) != 0;
  state.SetLabel(buffers.unbuffered ? "unbuffered" : "buffered");
  const std::atomic<bool> cancel{false};
  pimlet::Sha256 hasher;
  for (auto _ : state) {
    if (pimlet::hash_file(buffers, file, cancel, hasher) != pimlet::kReadDone) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(hasher.finish_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_HashFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadLoop(benchmark::State& state) {
  const fs::path file = big_file();
  auto* buffer = static_cast<unsigned char*>(::operator new (kReadBlockSize, std::align_val_t{4096}));
  state.SetLabel(state.range(0) != 0 ? "unbuffered" : "buffered");
  for (auto _ : state) {
    auto reader = pimlet::platform::BlockReadFile::open(file, state.range(0) != 0);
    std::uint64_t offset = 0;
    while (reader && offset < reader->size()) {
      const auto got = reader->read_at(buffer, kReadBlockSize, offset);
      if (got <= 0) break;
      offset += static_cast<std::uint64_t>(got);
    }
    benchmark::DoNotOptimize(buffer[0]);
  }
  ::operator delete (buffer, std::align_val_t{4096});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_PlainReadLoop)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumTool(benchmark::State& state) {
  const std::string command = "sha256sum '" + big_file().string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
