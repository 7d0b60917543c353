/*
 * Keeps the images folder in step with the picture list. Strict parsing of file names and a
 * sorted, duplicate-free set of named seqs let the sweep remove only files of the store's own
 * naming that no row, award or action names. A looser scan finds the largest seq so new pictures
 * never reuse one. Two checks tell whether the list text, or a set-aside list, leaves the folder's
 * contents unaccounted for.
 */
#include "conversation/picture_files.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "life/picture_store.h"
#include "text/json_parse.h"

namespace pimlet {

std::optional<std::int32_t> picture_file_seq(std::string_view name) {
  constexpr std::string_view suffix = ".bin";
  if (!name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - suffix.size());
  // "0.bin" is accepted, while ".bin" and "007.bin" are rejected.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  // The digit check rules out a sign, which from_chars would otherwise take.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int32_t seq = 0;
  const auto [stop, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  // A value beyond 32 bits, such as "3000000000.bin", fails here as out of range.
  if (failure != std::errc() || stop != digits.data() + digits.size()) return std::nullopt;
  return seq;
}

bool is_picture_list(std::string_view text) {
  // Empty text counts as a list, because there is no list yet.
  if (text.empty()) return true;
  try {
    return parse_json<nlohmann::ordered_json>(text).is_object();
  } catch (const JsonParseError&) {
    return false;
  }
}

std::vector<std::int32_t> named_picture_seqs(const PictureStore& store) {
  std::vector<std::int32_t> seqs;
  seqs.reserve(store.rows().size() + store.awards().size() + store.actions().size());
  for (const StoredPicture& row : store.rows()) seqs.push_back(row.seq);
  for (const PictureAward& award : store.awards()) seqs.push_back(award.seq);
  for (const PictureAction& action : store.actions()) seqs.push_back(action.seq);
  std::sort(seqs.begin(), seqs.end());
  // Sorted and deduplicated, so the sweep can binary_search it.
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  return seqs;
}

std::int32_t largest_picture_file_seq(const std::filesystem::path& images) {
  std::int32_t largest = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(images, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Looser than picture_file_seq, so "007.bin" counts as 7 and a minus sign is read.
    if (name.size() <= 4 || !name.ends_with(".bin")) continue;
    std::int64_t seq = 0;
    const char* last = name.data() + name.size() - 4;
    const auto [stop, failure] = std::from_chars(name.data(), last, seq);
    if (stop != last) continue;
    // An out-of-range value goes to 0 if negative, else to the int64 maximum, which the clamp then
    // caps. For example, "99999999999.bin" yields 2147483647.
    if (failure == std::errc::result_out_of_range) {
      seq = name[0] == '-' ? 0 : std::numeric_limits<std::int64_t>::max();
    } else if (failure != std::errc()) {
      continue;
    }
    largest =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(seq, largest, std::numeric_limits<std::int32_t>::max()));
  }
  return largest;
}

bool picture_list_set_aside(const std::filesystem::path& data_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("images.json.bad-")) return true;
  }
  // A folder that cannot be read may hide one.
  return static_cast<bool>(error);
}

void remove_unlisted_pictures(const std::filesystem::path& images, const std::vector<std::int32_t>& named,
                              std::int64_t below) {
  std::vector<std::filesystem::path> unlisted;
  std::error_code error;
  for (std::filesystem::directory_iterator it(images, error), end; !error && it != end; it.increment(error)) {
    const std::optional<std::int32_t> seq = picture_file_seq(it->path().filename().string());
    if (!seq || *seq >= below || std::binary_search(named.begin(), named.end(), *seq)) continue;
    std::error_code kind;
    // symlink_status does not follow links, so only real regular files are removed.
    if (it->symlink_status(kind).type() == std::filesystem::file_type::regular) unlisted.push_back(it->path());
  }
  // Removal waits until the scan ends, so the folder is not changed under its own iterator.
  for (const std::filesystem::path& file : unlisted) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

}  // namespace pimlet
