/*
 * Lays out test model files and their manifests on disk. small_model_set gives fixed paths with
 * deterministic patterned contents. serve_model_set writes each file under root while building one
 * JSON manifest that lists each file's path, byte size and SHA-256 hex digest, plus the total
 * size. It then writes that manifest under both manifest names.
 */
#include "tests/support/served_model_set.h"

#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "install/installer/sha256.h"
#include "tests/support/byte_pattern.h"

namespace pimlet::test {

namespace fs = std::filesystem;

namespace {

std::string pattern(std::size_t size, unsigned seed) { return patterned_bytes(size, seed); }

void write(const fs::path& path, const std::string& bytes) {
  // Creates any missing parent folders and overwrites an existing file.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::vector<ServedFile> small_model_set() {
  return {{"gemma/model.gguf", pattern(3'000'000, 1)},
          {"gemma-assistant/a.gguf", pattern(1'000, 7)},
          {"asr/decoder.gguf", pattern(20'000, 2)},
          {"asr/decoder-mlx-a8.gguf", pattern(30'000, 3)},
          {"smart-turn.onnx", pattern(5'000, 4)},
          {"pocket/models/m.onnx", pattern(7'000, 5)},
          {"pocket/voices/v.wav", pattern(9'000, 6)}};
}

void serve_model_set(const fs::path& root, const std::vector<ServedFile>& files) {
  nlohmann::json manifest = {{"files", nlohmann::json::array()}};
  std::uint64_t total = 0;
  for (const ServedFile& file : files) {
    Sha256 hasher;
    hasher.add(file.bytes.data(), file.bytes.size());
    // Each entry's size and digest are taken from the same bytes that are written below.
    manifest["files"].push_back({{"path", file.path}, {"bytes", file.bytes.size()}, {"sha256", hasher.finish_hex()}});
    total += file.bytes.size();
    write(root / file.path, file.bytes);
  }
  manifest["totalBytes"] = total;
  write(root / "manifest.json", manifest.dump());
  // Both manifest names get identical content.
  write(root / "manifest-e4b.json", manifest.dump());
}

}  // namespace pimlet::test
