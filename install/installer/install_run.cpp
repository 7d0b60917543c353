// One installation run: the download list, what is already here, what can be reused from the other
// profile, every file fetched and verified into the work folder, and the work folder moved into
// place at the end.

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "install/installer/file_hashing.h"
#include "install/installer/installer_impl.h"
#include "install/installer/manifest.h"
#include "install/installer/sha256.h"
#include "platform/download_file.h"
#include "platform/http_get.h"
#include "platform/install_folders.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnreachable = "Could not reach the download. Check your connection and try again.";
constexpr const char* kUnreadable = "The download list could not be read.";
constexpr const char* kInvalid = "The download list is not valid.";
constexpr const char* kCancelled = "Download cancelled.";
constexpr const char* kMismatch = "A downloaded file did not match its checksum: ";
constexpr const char* kModelsMissing = "The download finished but some models are missing.";
constexpr const char* kInstallFailed = "Could not install the models: ";
constexpr const char* kChecking = "checking what you already have";
// Head room added to every free-space requirement.
constexpr std::uint64_t kFreeSpaceMargin = 268'435'456;
// The run's receive buffer is given this size at its start.
constexpr std::size_t kReceiveBuffer = 1'048'576;

// Trailing slashes are dropped so that appending ".partial" names a sibling folder: "models/"
// becomes "models" and the work folder "models.partial". A lone "/" is kept.
fs::path target_folder(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return fs::path(dir);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  // A failed removal is ignored; callers carry on regardless.
  fs::remove(path, ignored);
}

// Megabytes per second, or zero for a stage that took no measurable time.
double rate(double bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

// Null unless the entry is an object with a "parts" array; such a file is fetched as parts and
// joined.
const nlohmann::json* parts_of(const nlohmann::json& file) {
  if (!file.is_object()) return nullptr;
  const auto it = file.find("parts");
  return it != file.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// Only these paths may be copied from the other profile's folder instead of downloaded.
bool is_shared_model_file(std::string_view path) {
  return path == "smart-turn.onnx" || path.starts_with("asr/") || path.starts_with("pocket/");
}

bool list_contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string system_error_text(int code) {
  std::string text = std::system_category().message(code);
  // System messages often end with a period or a line break; these are trimmed so the text can
  // follow the install-failure prefix. An empty message falls back to "error" and the code.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(code) : text;
}

std::string free_space_text(std::uint64_t needed, std::uint64_t available) {
  char message[220];
  std::snprintf(message, sizeof message,
                "Pimlet needs %.1f GB of free space and this disk has %.1f GB. Free some room and open Pimlet again.",
                static_cast<double>(needed) / 1e9, static_cast<double>(available) / 1e9);
  // snprintf cuts a message that would not fit the buffer instead of overflowing it.
  return message;
}

// A quota being exceeded counts as a full disk too.
bool is_disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

std::string ModelInstaller::Impl::disk_full_text(const fs::path& folder) {
  // Done is capped at the total so that the subtraction below cannot wrap. With 10 GB total and 4
  // GB done, the text asks for 6 GB plus the margin.
  const std::uint64_t done = std::min(done_bytes.load(), total_bytes);
  // An unknown amount of free space is reported as 0 GB.
  const std::optional<std::uint64_t> available = free_space ? free_space(folder) : platform::free_disk_bytes(folder);
  return free_space_text(total_bytes - done + kFreeSpaceMargin, available.value_or(0));
}

void ModelInstaller::Impl::install() {
  started_at = seconds_now();
  Sha256 hasher;
  ReadBuffers buffers;
  receive_buffer.assign(kReceiveBuffer, 0);
  const fs::path target = target_folder(target_dir);
  const fs::path work = fs::path(target.string() + ".partial");

  std::string text;
  // A manifest text given in advance is used as is; otherwise it is fetched, and a failed fetch
  // ends the run before anything is written.
  if (manifest_text) {
    text = *manifest_text;
  } else if (!fetch_manifest(text)) {
    finish(false, kUnreachable);
    return;
  }
  manifest_seconds = seconds_now() - started_at;
  nlohmann::json root;
  try {
    // A list that cannot be parsed ends the run here.
    root = read_manifest(text);
  } catch (const std::runtime_error&) {
    finish(false, kUnreadable);
    return;
  }
  const nlohmann::json& files = root.at("files");
  // Read before anything is fetched: a "payload" that is no text ends the run with the JSON library's
  // type error, and should not do so after gigabytes have arrived.
  const std::string payload = manifest_payload(root);
  // A file without a well-formed digest could never match; nothing is fetched for such a list.
  if (std::string unusable; !manifest_digests_valid(files, &unusable)) {
    finish(false, kMismatch + unusable);
    return;
  }

  std::vector<std::string> left;
  const std::string* kept = nullptr;
  // The first left-out name that the list carries is kept and installed, and each later distinct
  // name the list carries is left out once. Example: with a, b, a, c all listed, a is kept and b
  // and c are left out. Names the list does not carry are ignored.
  for (const std::string& name : left_out) {
    if (!manifest_lists_path(files, name)) continue;
    if (kept == nullptr) {
      kept = &name;
    } else if (name != *kept && !list_contains(left, name)) {
      left.push_back(name);
    }
  }
  // Left-out files' sizes come off the total, each capped at what remains, so the total never goes
  // below zero.
  total_bytes = json_size_field(root, "totalBytes");
  for (const nlohmann::json& file : files) {
    if (list_contains(left, json_string_field(file, "path"))) {
      total_bytes -= std::min(json_size_field(file, "bytes"), total_bytes);
    }
  }
  std::error_code ignored;
  fs::create_directories(work, ignored);

  std::uint64_t here = 0;
  // Counts what an earlier run left in the work folder, for the resume line and the free-space
  // check. Each file counts the larger of its own size and the sum of its parts' sizes, each
  // capped at the listed size, so a file together with its parts is not counted twice.
  for (const nlohmann::json& file : files) {
    const std::string path = json_string_field(file, "path");
    if (is_unsafe_path(path) || list_contains(left, path)) continue;
    const std::uint64_t bytes = json_size_field(file, "bytes");
    const fs::path local = work / path;
    std::uint64_t in_parts = 0;
    if (const nlohmann::json* parts = parts_of(file)) {
      for (const nlohmann::json& part : *parts) {
        const std::string name = json_string_field(part, "name");
        if (is_unsafe_part_name(name)) continue;
        in_parts += std::min(json_size_field(part, "bytes"), file_size_or_zero(local.parent_path() / name));
      }
    }
    here += std::max(std::min(bytes, file_size_or_zero(local)), std::min(bytes, in_parts));
  }
  // Capped so that the free-space need below cannot wrap.
  here = std::min(here, total_bytes);
  if (here > 0) {
    log_line("[install] resuming: %llu of %llu bytes already here\n", static_cast<unsigned long long>(here),
             static_cast<unsigned long long>(total_bytes));
  }

  // An injected free-space function replaces the disk query; when the space is unknown the check
  // is skipped.
  const std::optional<std::uint64_t> available = free_space ? free_space(work) : platform::free_disk_bytes(work);
  // Example: 10 GB total with 3 GB already here needs 7 GB plus the 256 MiB margin.
  const std::uint64_t needed = total_bytes - here + kFreeSpaceMargin;
  if (available && *available < needed) {
    finish(false, free_space_text(needed, *available));
    return;
  }

  // The count shown leaves out the left-out files.
  log_line("[install] %zu files, %.2f GB from %s\n", files.size() - left.size(), static_cast<double>(total_bytes) / 1e9,
           base_url.c_str());
  for (const std::string& name : left)
    log_line("[install] left out: %s (this machine runs the other one)\n", name.c_str());

  const auto fail = [this](std::string message) { finish(false, std::move(message)); };
  // A verified file is in place. Downloads are written 0644: a program among them (the updated
  // "pimlet" itself) gets its execute bits back, or the new version could never start.
  const auto accept = [&](const fs::path& file, const std::string& path, std::uint64_t base, std::uint64_t bytes) {
    // A failure here ends the run with a write error even though the file verified.
    if (!platform::keep_program_executable(file)) {
      fail("cannot write " + path);
      return false;
    }
    // Progress becomes the file's starting total plus its size. It is stored rather than added, so
    // it comes out the same whatever was counted for this file before.
    done_bytes.store(base + bytes);
    report(path);
    return true;
  };
  // Each verification adds its re-read time and bytes to the run's totals for the final stage
  // line.
  const auto verify = [&](bool hashed, const fs::path& file, const std::string& digest) {
    RereadStats stats;
    const int result = verify_file(hashed, file, digest, hasher, buffers, cancelled, stats);
    reread_seconds += stats.seconds;
    reread_bytes += stats.bytes;
    return result;
  };

  // Fetches a file's parts and joins them into the file; false when the run has ended.
  const auto fetch_parts = [&](const nlohmann::json& parts, const std::string& path, const fs::path& local,
                               std::uint64_t bytes, const std::string& digest, std::uint64_t base) {
    // Part names are relative to the file's folder. For "asr/model.bin" the prefix is "asr/". For
    // a path with no slash, rfind gives npos, which plus one wraps to 0 and yields an empty
    // prefix.
    const std::string prefix = path.substr(0, path.rfind('/') + 1);
    // Each part's progress starts where the previous part's ended.
    std::uint64_t part_base = base;
    std::vector<fs::path> joined;
    for (const nlohmann::json& part : parts) {
      const std::string name = json_string_field(part, "name");
      if (is_unsafe_part_name(name)) {
        fail(kInvalid);
        return false;
      }
      const std::uint64_t part_bytes = json_size_field(part, "bytes");
      const std::string part_digest = json_string_field(part, "sha256");
      const fs::path part_file = local.parent_path() / name;
      // A part that fails its digest is removed and fetched once more; a second mismatch ends the
      // run.
      for (int round = 0;; ++round) {
        std::string error;
        const Download download =
            download_file(prefix + name, part_file, part_bytes, part_base, error, hasher, buffers);
        if (!download.ok) {
          fail(cancelled.load() ? kCancelled : error);
          return false;
        }
        // A part without a digest is accepted unchecked; the joined file's digest is still checked
        // below.
        if (part_digest.empty()) break;
        const int checked = verify(download.hashed, part_file, part_digest);
        if (checked == kReadCancelled) {
          fail(kCancelled);
          return false;
        }
        if (checked == kReadDone) break;
        remove_quietly(part_file);
        if (round == 1) {
          fail(kMismatch + path);
          return false;
        }
      }
      joined.push_back(part_file);
      part_base += part_bytes;
    }

    // Never write through a file linked elsewhere.
    if (platform::file_link_count(local) > 1) remove_quietly(local);
    int open_error = 0;
    std::unique_ptr<platform::DownloadFile> out = platform::DownloadFile::open(local, open_error, true);
    if (!out) {
      fail("cannot write " + path);
      return false;
    }
    out->reserve(bytes);
    // The hasher restarts here so that the joined digest covers exactly the bytes written to the
    // file.
    hasher.reset();
    const double started = seconds_now();
    std::uint64_t position = 0;
    int write_error = 0;
    // Writes at an explicit position that advances only on success. A failed write returns 0,
    // which makes append_part fail, and leaves its code in write_error for the disk-full check.
    const PartWriter writer = [&](const unsigned char* data, std::size_t size) -> std::size_t {
      if (!out->write_at(data, size, position, write_error)) return 0;
      position += size;
      return size;
    };
    bool appended = true;
    // A join, once begun, runs to its end: a cancel is looked at afterwards.
    for (const fs::path& part_file : joined) {
      if (append_part(buffers, part_file, writer, hasher) != kReadDone) {
        appended = false;
        break;
      }
      // Each part is removed as soon as it has been appended, which keeps the disk from holding
      // the whole file and all its parts at once.
      remove_quietly(part_file);
    }
    // The output is closed before the result is judged, so that a failed join can remove the file.
    out.reset();
    join_seconds += seconds_now() - started;
    join_bytes += hasher.byte_count();
    if (!appended) {
      hasher.reset();
      // The half-joined file is removed.
      remove_quietly(local);
      fail(is_disk_full(write_error) ? disk_full_text(work) : "cannot write " + path);
      return false;
    }
    // The digest is finished before the cancel check; a cancel during the join is acted on only
    // now, after the join has run to its end.
    const std::string joined_digest = hasher.finish_hex();
    if (cancelled.load()) {
      fail(kCancelled);
      return false;
    }
    // A malformed expected digest never matches, so the file is removed as a mismatch.
    if (!is_sha256_hex(digest) || joined_digest != digest) {
      remove_quietly(local);
      fail(kMismatch + path);
      return false;
    }
    return accept(local, path, base, bytes);
  };

  for (const nlohmann::json& file : files) {
    // A cancel is acted on between files.
    if (cancelled.load()) {
      fail(kCancelled);
      return;
    }
    const std::string path = json_string_field(file, "path");
    const std::uint64_t bytes = json_size_field(file, "bytes");
    const std::string digest = json_string_field(file, "sha256");
    // A path that is_unsafe_path rejects fails the whole run here, while the size count above only
    // skipped it.
    if (is_unsafe_path(path)) {
      fail(kInvalid);
      return;
    }
    if (list_contains(left, path)) continue;
    const fs::path local = work / path;
    // The file's progress is measured from the total reached so far.
    const std::uint64_t base = done_bytes.load();
    // A link planted inside the work folder must not carry a write outside it.
    if (!platform::make_folders_beneath(work, fs::path(path).parent_path())) {
      fail("cannot write " + path);
      return;
    }

    // A shared file missing here is copied from the other profile when its size there matches the
    // list. With copy_options::none the copy fails instead of overwriting. A copied file still has
    // to pass the digest check below.
    if (!other_dir.empty() && !file_exists(local) && is_shared_model_file(path)) {
      const fs::path source = fs::path(other_dir) / path;
      std::error_code error;
      if (file_size_or_zero(source) == bytes && fs::copy_file(source, local, fs::copy_options::none, error) && !error) {
        log_line("[install] reusing %s from the other profile\n", path.c_str());
      }
    }

    const std::uint64_t on_disk = file_size_or_zero(local);
    // With the full size already on disk, the progress line shows the checking text instead of the
    // file's path.
    report(on_disk == bytes ? kChecking : path);
    // A file of the right size is re-read and accepted on a match; on a mismatch it is removed and
    // fetched again.
    if (on_disk == bytes && file_exists(local)) {
      RereadStats stats;
      const int checked = reread_check(local, digest, hasher, buffers, cancelled, stats);
      reread_seconds += stats.seconds;
      reread_bytes += stats.bytes;
      if (checked == kReadCancelled) {
        fail(kCancelled);
        return;
      }
      if (checked == kReadDone) {
        if (!accept(local, path, base, bytes)) return;
        continue;
      }
      remove_quietly(local);
    } else if (on_disk >= bytes) {
      remove_quietly(local);
    }

    if (const nlohmann::json* parts = parts_of(file)) {
      if (!fetch_parts(*parts, path, local, bytes, digest, base)) return;
      continue;
    }
    std::string error;
    const Download download = download_file(path, local, bytes, base, error, hasher, buffers);
    if (!download.ok) {
      fail(cancelled.load() ? kCancelled : error);
      return;
    }
    // A whole file gets no second try: one mismatch removes it and ends the run.
    const int checked = verify(download.hashed, local, digest);
    if (checked == kReadCancelled) {
      fail(kCancelled);
      return;
    }
    if (checked != kReadDone) {
      remove_quietly(local);
      fail(kMismatch + path);
      return;
    }
    if (!accept(local, path, base, bytes)) return;
  }

  // Left-out files and their parts are removed from the work folder, so copies from an earlier run
  // are not moved into place.
  for (const nlohmann::json& file : files) {
    const std::string path = json_string_field(file, "path");
    if (!list_contains(left, path) || is_unsafe_path(path)) continue;
    const fs::path local = work / path;
    remove_quietly(local);
    if (const nlohmann::json* parts = parts_of(file)) {
      for (const nlohmann::json& part : *parts) {
        const std::string name = json_string_field(part, "name");
        if (!is_unsafe_part_name(name)) remove_quietly(local.parent_path() / name);
      }
    }
  }

  // Only a payload of "models" is checked for completeness.
  if (payload == "models" && !models_complete(work.string())) {
    fail(kModelsMissing);
    return;
  }

  // An injected move function replaces the durable folder move; both answer an error code, with
  // zero meaning success.
  const auto move = [this](const fs::path& from, const fs::path& to) {
    return move_folder ? move_folder(from, to) : platform::move_folder_durably(from, to);
  };
  std::error_code status_error;
  // symlink_status makes a link at the target count as present without following it.
  if (fs::exists(fs::symlink_status(target, status_error))) {
    // What the user put into the old folder (a voice of their own) is carried into the new one;
    // only the files the list names are replaced.
    std::vector<fs::path> carried;
    std::error_code walk_error;
    // Collects every entry of the old folder that is not a folder and that the list does not name.
    // An error from the iterator ends the walk; an error from one entry skips that entry.
    for (fs::recursive_directory_iterator it(target, walk_error), end; !walk_error && it != end;
         it.increment(walk_error)) {
      const fs::file_status status = it->symlink_status(walk_error);
      if (walk_error || fs::is_directory(status)) continue;
      const std::string relative = fs::relative(it->path(), target, walk_error).generic_string();
      if (walk_error || manifest_lists_path(files, relative)) continue;
      carried.push_back(relative);
    }
    for (const fs::path& relative : carried) {
      const fs::path destination = work / relative;
      // A file the new set already has wins, and a carried file that cannot be renamed is not
      // carried.
      if (file_exists(destination) || !platform::make_folders_beneath(work, relative.parent_path())) continue;
      fs::rename(target / relative, destination, ignored);
    }
    // The old folder is moved aside so the new one can take its name; a leftover ".old" folder is
    // cleared first.
    const fs::path aside = fs::path(target.string() + ".old");
    fs::remove_all(aside, ignored);
    if (const int error = move(target, aside); error != 0) {
      fail(kInstallFailed + system_error_text(error));
      return;
    }
    if (const int error = move(work, target); error != 0) {
      // When the new folder cannot take its place, the old one is moved back, so the earlier set
      // stays in place.
      move(aside, target);
      fail(kInstallFailed + system_error_text(error));
      return;
    }
    // The old folder is deleted only once the new one is in place.
    fs::remove_all(aside, ignored);
  } else if (const int error = move(work, target); error != 0) {
    fail(kInstallFailed + system_error_text(error));
    return;
  }

  // The network rate is the fetched bytes over the network time.
  const double network_rate = rate(static_cast<double>(fetched_bytes.load()), network_seconds);
  log_line("[install] complete: %.2f GB fetched\n", static_cast<double>(fetched_bytes.load()) / 1e9);
  log_line(
      "[install] stages: manifest %.0f ms, network %.2f s (%.0f MB/s, hashed as it arrived), re-read checks %.2f s "
      "(%.2f GB, %.0f MB/s), join %.2f s (%.2f GB, %.0f MB/s, hashed while copying), total %.2f s\n",
      manifest_seconds * 1000, network_seconds, network_rate, reread_seconds, static_cast<double>(reread_bytes) / 1e9,
      rate(static_cast<double>(reread_bytes), reread_seconds), join_seconds, static_cast<double>(join_bytes) / 1e9,
      rate(static_cast<double>(join_bytes), join_seconds), seconds_now() - started_at);
  // Only a run that reaches this line succeeds; each earlier return has already called finish with
  // false.
  finish(true, "");
}

}  // namespace pimlet
