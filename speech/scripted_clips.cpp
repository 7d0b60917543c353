/*
 * Loads the scripted speech clips listed in a JSON manifest under voices/pimlet and looks them up
 * by clip key. load() reads the manifest and each clip within byte limits and keeps only entries
 * whose engines array lists "pocket-tts". It checks each kept clip against its SHA-256 hex digest,
 * then decodes it as little-endian 16-bit samples. Each clip is stored under the key built from
 * its text and style. find() returns a view into the stored samples, with no copy.
 */
#include "speech/scripted_clips.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/regular_file.h"
#include "platform/sha256_context.h"
#include "speech/speech_text.h"
#include "text/json_parse.h"

namespace pimlet::pocket {
namespace {

namespace fs = std::filesystem;

// A regular file of at most `limit` bytes, read whole. Only regular files are opened, so a FIFO
// left at the path cannot block the reader.
std::string read_asset(const fs::path& path, std::uint64_t limit) {
  std::error_code error;
  const auto status = fs::status(path, error);
  // Only a regular file passes this check, and file_size bounds the read. A file that shrinks
  // between the size check and the read is refused as truncated.
  if (error || !fs::is_regular_file(status)) throw std::runtime_error("Cannot read scripted speech asset");
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw std::runtime_error("Cannot read scripted speech asset");
  if (size > limit) throw std::runtime_error("Scripted speech memory limit exceeded");
  std::optional<std::string> bytes = platform::read_regular_file(path, limit);
  if (!bytes) throw std::runtime_error("Cannot read scripted speech asset");
  if (bytes->size() < size) throw std::runtime_error("Truncated scripted speech asset");
  return std::move(*bytes);
}

std::string sha256_hex(const std::string& bytes) {
  const auto context = platform::Sha256Context::create();
  if (!context) throw std::runtime_error("SHA-256 unavailable");
  // Hashes in pieces of 1 MiB. Each digest byte becomes two lowercase hex digits, high nibble
  // first, so the comparison with the manifest is case-sensitive.
  constexpr std::size_t kPiece = 1048576;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    if (!context->update(bytes.data() + at, std::min(kPiece, bytes.size() - at))) {
      throw std::runtime_error("SHA-256 failed");
    }
  }
  platform::Sha256Digest digest{};
  if (!context->finish(digest)) throw std::runtime_error("SHA-256 failed");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

// null, false, "" and 0 mean the entry is not for any engine.
bool skips(const nlohmann::json& engines) {
  // An absent "engines" key arrives here as null, so those entries are skipped too.
  return engines.is_null() || (engines.is_boolean() && !engines.get<bool>()) ||
         (engines.is_string() && engines.get_ref<const std::string&>().empty()) ||
         (engines.is_number() && engines.get<double>() == 0.0);
}

}  // namespace

ScriptedClips ScriptedClips::load(const fs::path& clips_base) {
  ScriptedClips set;
  const fs::path dir = clips_base / "voices" / "pimlet";
  const fs::path manifest = dir / "scripted.json";
  if (!fs::exists(manifest)) return set;  // throws filesystem_error for all but absence
  const std::string text = read_asset(manifest, kManifestLimit);
  const auto root = parse_json<nlohmann::json>(text);
  if (!root.is_array()) throw std::runtime_error("Invalid scripted speech manifest");
  for (const auto& entry : root) {
    // at() on a non-object throws the JSON library's type error, so a non-object entry fails the
    // whole load instead of being skipped.
    if (!entry.is_object()) (void)entry.at("engines");  // the reader's own type error
    const nlohmann::json engines = entry.contains("engines") ? entry.at("engines") : nlohmann::json();
    if (skips(engines)) continue;
    if (!engines.is_array()) throw std::runtime_error("Invalid scripted speech engines");
    // An engines array without "pocket-tts" is skipped; any other value that is not an array has
    // already failed above.
    if (std::find(engines.begin(), engines.end(), nlohmann::json("pocket-tts")) == engines.end()) continue;

    const auto file = entry.at("file").get<std::string>();
    const auto sha256 = entry.at("sha256").get<std::string>();
    const auto style = entry.at("style").get<std::string>();
    const auto words = entry.at("text").get<std::string>();
    // The limit passed is what remains of the clip budget, so the sum of clip sizes stays within
    // kClipsLimit.
    const std::string bytes = read_asset(dir / file, kClipsLimit - set.total_bytes_);
    // An odd byte count cannot hold whole 16-bit samples.
    if (bytes.size() % 2 != 0) throw std::runtime_error("Invalid cached Pimlet speech");
    if (sha256_hex(bytes) != sha256) throw std::runtime_error("Invalid cached Pimlet speech");

    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto lo = static_cast<unsigned char>(bytes[2 * i]), hi = static_cast<unsigned char>(bytes[2 * i + 1]);
      // Little-endian: bytes 0x34 then 0x12 give 0x1234, and values above 0x7FFF become negative
      // samples.
      samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
    }
    // A duplicate key replaces the earlier clip, and the old clip's bytes leave the running total.
    auto& slot = set.clips_[clip_key(words, style)];
    set.total_bytes_ -= slot.size() * 2;
    set.total_bytes_ += bytes.size();
    slot = std::move(samples);
  }
  return set;
}

std::optional<std::span<const std::int16_t>> ScriptedClips::find(const std::string& key) const {
  const auto found = clips_.find(key);
  if (found == clips_.end()) return std::nullopt;
  return std::span<const std::int16_t>(found->second);
}

}  // namespace pimlet::pocket
