/*
 * Checks a download list that came from the network and reads fields from it without trusting its
 * shape. read_manifest only checks that the root is an object holding a "files" array. The field
 * readers return "" or 0 for anything unexpected. Before fetching, callers run
 * manifest_digests_valid over the files, and is_unsafe_path and is_unsafe_part_name on each name
 * before joining it to a folder. models_complete checks the finished result on disk.
 */
#include "install/installer/manifest.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet {

nlohmann::json read_manifest(std::string_view body) {
  static constexpr char kUnreadable[] = "The download list could not be read.";
  nlohmann::json root;
  try {
    root = parse_json<nlohmann::json>(body);
  } catch (const JsonParseError&) {
    // Every parse failure and every wrong shape give the same message, so no parser detail reaches
    // the user.
    throw std::runtime_error(kUnreadable);
  }
  if (!root.is_object()) throw std::runtime_error(kUnreadable);
  const auto files = root.find("files");
  if (files == root.end() || !files->is_array()) throw std::runtime_error(kUnreadable);
  return root;
}

bool manifest_digests_valid(const nlohmann::json& files, std::string* unusable) {
  if (!files.is_array()) return false;
  for (const auto& file : files) {
    const auto refuse = [&] {
      if (unusable != nullptr) *unusable = json_string_field(file, "path");
      return false;
    };
    // A file that is not an object, or has no string "sha256", reads as "" here and is refused.
    // The object check below therefore only guards the walk into "parts".
    if (!is_sha256_hex(json_string_field(file, "sha256"))) return refuse();
    if (!file.is_object()) continue;
    const auto parts = file.find("parts");
    if (parts == file.end() || !parts->is_array()) continue;
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      const auto digest = part.find("sha256");
      // A part may leave out "sha256". If it gives one, it must be a string of 64 lowercase hex
      // digits, so a number or "" is refused.
      if (digest != part.end() && !(digest->is_string() && is_sha256_hex(digest->get_ref<const std::string&>()))) {
        return refuse();
      }
    }
  }
  return true;
}

std::string json_string_field(const nlohmann::json& element, std::string_view key) {
  if (!element.is_object()) return {};
  const auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::uint64_t json_size_field(const nlohmann::json& element, std::string_view key) {
  if (!element.is_object()) return 0;
  const auto it = element.find(key);
  if (it == element.end()) return 0;
  // nlohmann stores a non-negative integer literal as unsigned, so only those pass. Fractions,
  // strings, booleans and null fall through to 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Signed integers that got here are negative.
  return 0;
}

std::string manifest_payload(const nlohmann::json& root) {
  if (!root.is_object()) return "models";
  const auto it = root.find("payload");
  if (it == root.end()) return "models";
  return it->get<std::string>();  // a non-string value throws type_error
}

bool manifest_lists_path(const nlohmann::json& files, std::string_view name) {
  if (!files.is_array()) return false;
  for (const auto& file : files) {
    if (!file.is_object()) continue;
    const auto it = file.find("path");
    if (it != file.end() && it->is_string() && it->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

namespace {

bool has_forbidden_bytes(std::string_view text) {
  if (text.find("..") != std::string_view::npos) return true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ':' || c == '\\' || byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool is_unsafe_path(std::string_view path) {
  // "/a", "a/../b" and "C:x" are all caught here, before the segments are walked. "a/b.bin" goes
  // on to the walk.
  if (path.empty() || path.front() == '/' || has_forbidden_bytes(path)) return true;
  // Every folder or file name must be a real name, so the path maps onto one place in the set.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Doubled or trailing slashes give an empty segment, so "a//b" and "a/" are unsafe, as is
    // "a/./b".
    if (segment.empty() || segment == ".") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_unsafe_part_name(std::string_view name) {
  return name.empty() || name == "." || name.find('/') != std::string_view::npos || has_forbidden_bytes(name);
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool models_complete(std::string_view folder) {
  static constexpr std::array<std::string_view, 6> kEntries = {
      "asr", "smart-turn.onnx", "gemma", "gemma-assistant", "pocket/models", "pocket/voices"};
  // The path is built from a u8string so the bytes are read as UTF-8, whatever the narrow encoding
  // is.
  const std::filesystem::path root(std::u8string(folder.begin(), folder.end()));
  for (const std::string_view entry : kEntries) {
    std::error_code error;
    // The error_code form does not throw, and an entry whose check fails counts as absent.
    if (!std::filesystem::exists(root / std::filesystem::path(entry), error)) return false;
  }
  return true;
}

}  // namespace pimlet
