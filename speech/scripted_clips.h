#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pimlet::pocket {

// Lines recorded in advance: 16-bit mono PCM at 24 kHz, each under the clip key of its text and mood,
// listed by "scripted.json" in clips_base/voices/pimlet and checked against their SHA-256 digests.
// Read-only after loading.
class ScriptedClips {
 public:
  static constexpr std::uint64_t kManifestLimit = 1048576;
  static constexpr std::uint64_t kClipsLimit = 268435456;

  // No manifest: an empty set. Any fault of the manifest or a clip throws; there is no partial set.
  static ScriptedClips load(const std::filesystem::path& clips_base);

  // The clip stored under the key, compared byte for byte.
  std::optional<std::span<const std::int16_t>> find(const std::string& key) const;
  std::size_t size() const { return clips_.size(); }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  std::map<std::string, std::vector<std::int16_t>> clips_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace pimlet::pocket
