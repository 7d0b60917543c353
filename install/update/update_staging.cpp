#include "install/update/update_staging.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/automation.h"
#include "app/show_message.h"
#include "install/installer/file_hashing.h"
#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "install/installer/manifest.h"
#include "install/installer/model_installer.h"
#include "install/installer/progress_run.h"
#include "install/installer/sha256.h"
#include "platform/install_folders.h"
#include "platform/progress_dialog.h"
#include "platform/sleep_inhibitor.h"
#include "text/ascii_text.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

const nlohmann::json* files_of(const nlohmann::json& root) {
  if (!root.is_object()) return nullptr;
  const auto it = root.find("files");
  return it != root.end() && it->is_array() ? &*it : nullptr;
}

nlohmann::json parse_quietly(std::string_view text) {
  try {
    return parse_json<nlohmann::json>(text);
  } catch (const JsonParseError&) {
    return nullptr;
  }
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// Puts a link to (or else a copy of) the source at the destination, which must not exist.
bool place(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_hard_link(source, destination, error);
  if (!error) return true;
  error.clear();
  return fs::copy_file(source, destination, fs::copy_options::none, error) && !error;
}

// Links (or copies) every listed file whose copy in `source` has the listed size and digest into the
// partial folder; the bytes placed.
std::uint64_t seed_from(std::string_view manifest, const fs::path& source_folder, const fs::path& partial) {
  const nlohmann::json root = parse_quietly(manifest);
  const nlohmann::json* files = files_of(root);
  if (files == nullptr) return 0;
  std::uint64_t placed = 0;
  for (const nlohmann::json& file : *files) {
    if (!file.is_object()) continue;
    const auto path_it = file.find("path");
    const auto bytes_it = file.find("bytes");
    if (path_it == file.end() || !path_it->is_string() || bytes_it == file.end() || !bytes_it->is_number_unsigned()) {
      continue;
    }
    const std::string path = path_it->get<std::string>();
    const std::uint64_t bytes = bytes_it->get<std::uint64_t>();
    const auto parts = file.find("parts");
    const std::string digest = json_string_field(file, "sha256");
    // The installer's own path and digest rules: what it would refuse is never placed.
    if (is_unsafe_path(path) || bytes == 0 || !is_sha256_hex(digest)) continue;
    if (parts != file.end() && parts->is_array() && !parts->empty()) continue;
    const fs::path source = source_folder / path;
    std::error_code error;
    if (!is_regular(source) || fs::file_size(source, error) != bytes || error || sha256_file(source) != digest)
      continue;
    const fs::path destination = partial / path;
    if (!platform::make_folders_beneath(partial, fs::path(path).parent_path())) continue;
    fs::remove(destination, error);
    if (!place(source, destination)) continue;
    placed += bytes;
  }
  return placed;
}

// The staged folder an earlier attempt left (a swap that was stopped or refused, where it may even
// hold the old version) must not become the installer's target: the installer would carry every
// file it does not list into the new version. Files it can prove are the listed ones are kept in
// the partial folder first, so a second attempt downloads nothing again. Empty when the folder is
// gone; else why it stays.
std::string clear_leftover_staged(std::string_view manifest, const fs::path& staged, const fs::path& partial) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(staged, error);
  if (!fs::exists(status)) return {};
  const std::string in_the_way = staged.string() +
                                 " is in the way of the update and is not a Pimlet folder. Move it away and check "
                                 "again.";
  if (fs::is_symlink(status)) {
    // Only the link goes, never what it points at.
    return fs::remove(staged, error) && !error ? std::string() : in_the_way;
  }
  if (!fs::is_directory(status)) return in_the_way;
  const bool marked = is_regular(staged / win::kInstallMarker);
  if (!marked) {
    // An empty folder holds nothing of anyone's; anything else might be the user's own.
    return fs::remove(staged, error) && !error ? std::string() : in_the_way;
  }
  const std::uint64_t kept = seed_from(manifest, staged, partial);
  if (kept > 0) {
    std::fprintf(stderr, "[update] kept %.1f MB from an earlier attempt\n", static_cast<double>(kept) / 1e6);
  }
  // The marker goes last, so a removal stopped halfway still leaves a folder known as Pimlet's.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staged, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() != win::kInstallMarker) entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    if (error) break;
    fs::remove_all(entry, error);
  }
  if (!error) fs::remove(staged / win::kInstallMarker, error);
  if (!error) fs::remove(staged, error);
  if (!error) return {};
  return "The folder of an earlier update could not be removed: " + staged.string() + " (" + error.message() + ").";
}

}  // namespace

std::string sha256_file(const fs::path& path) {
  ReadBuffers buffers;
  Sha256 hasher;
  const std::atomic<bool> never{false};
  if (hash_file(buffers, path, never, hasher) != kReadDone) return {};
  return hasher.finish_hex();
}

std::string normalise_manifest_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    c = ascii_lower(c);
    if (c == '\\') c = '/';
  }
  return out;
}

namespace win {

std::uint64_t seed_update(std::string_view manifest, const fs::path& install, const fs::path& partial) {
  const std::uint64_t placed = seed_from(manifest, install, partial);
  if (placed > 0)
    std::fprintf(stderr, "[update] seeded %.1f MB from the installed app\n", static_cast<double>(placed) / 1e6);
  return placed;
}

CarryResult carry_unlisted_files(std::string_view manifest, const fs::path& install, const fs::path& partial) {
  CarryResult result;
  const nlohmann::json root = parse_quietly(manifest);
  const nlohmann::json* files = files_of(root);
  if (files == nullptr) return result;
  std::set<std::string> listed;
  for (const nlohmann::json& file : *files) {
    const std::string path = json_string_field(file, "path");
    if (file.is_object() && file.contains("path") && file["path"].is_string())
      listed.insert(normalise_manifest_path(path));
  }
  std::error_code error;
  fs::recursive_directory_iterator it(install, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (!fs::is_regular_file(status)) continue;
    const fs::path relative = it->path().lexically_relative(install);
    const std::string generic = relative.generic_string();
    const std::string normal = normalise_manifest_path(generic);
    if (normal.empty() || listed.contains(normal) || normal.starts_with("web/") || normal.starts_with("resources/") ||
        normal == "manifest.json" ||
        (std::none_of(normal.begin(), normal.end(), [](char c) { return c == '/'; }) && normal.ends_with(".so"))) {
      continue;
    }
    const fs::path destination = partial / relative;
    std::error_code exists_error;
    if (fs::exists(fs::symlink_status(destination, exists_error))) continue;
    if (platform::make_folders_beneath(partial, relative.parent_path()) && place(it->path(), destination)) {
      ++result.count;
    } else {
      // A user's file left behind would be lost with the old folder.
      result.complete = false;
    }
  }
  if (error) result.complete = false;
  if (result.count > 0) {
    std::fprintf(stderr, "[update] carried %llu file(s) this update does not own\n",
                 static_cast<unsigned long long>(result.count));
  }
  return result;
}

bool download_update(const UpdateInfo& offer, const fs::path& install, const fs::path& staged,
                     const FirstRunHooks& hooks) {
  const auto log = [&hooks](const std::string& line) {
    if (hooks.log) {
      hooks.log(line);
    } else {
      std::fputs(line.c_str(), stderr);
    }
  };
  if (hooks.automation.value_or(automation_enabled())) {
    log("[update] automation: " + offer.app_version + " not downloaded\n");
    return false;
  }
  const fs::path partial = fs::path(staged.string() + ".partial");
  std::error_code ignored;
  fs::create_directories(partial, ignored);
  std::string refused = clear_leftover_staged(offer.manifest, staged, partial);
  if (refused.empty()) {
    seed_update(offer.manifest, install, partial);
    if (!carry_unlisted_files(offer.manifest, install, partial).complete)
      refused = "Some files in the Pimlet folder could not be carried into the new version.";
  }

  Run run;
  if (!refused.empty()) {
    run.message = refused;
  } else {
    ModelInstaller installer(offer.base_url, staged.string(), MacModel::gemma12b, "");
    // The list that was verified is the one installed; no second copy is fetched.
    installer.impl().manifest_text = offer.manifest;
    if (hooks.log) installer.impl().log = hooks.log;
    if (hooks.prepare) hooks.prepare(installer);
    run.installer = &installer;
    {
      std::optional<platform::SleepInhibitor> awake;
      if (hooks.keep_awake) awake.emplace("Pimlet", "Downloading an update");
      std::unique_ptr<platform::ProgressDialog> window =
          hooks.progress_window ? hooks.progress_window() : platform::open_progress_dialog();
      // Nothing to wait for before the start, so no timer: the installer starts with the window.
      run_behind_window(run, window.get(), "Downloading Pimlet " + offer.app_version + ".", false, hooks.loop,
                        "The update window could not be shown.");
    }
    run.installer = nullptr;
  }
  if (!run.ok) {
    log("[update] not staged: " + (run.cancelled ? std::string("cancelled") : run.message) + "\n");
    if (!run.cancelled) {
      const std::string content = (run.message.empty() ? std::string("The download was interrupted.") : run.message) +
                                  "\n\nPimlet was not changed, and what arrived is kept: checking again picks up "
                                  "where it stopped.";
      const std::vector<MessageButton> buttons = {{101, "OK"}};
      if (hooks.ask) {
        hooks.ask("The update did not finish", content, buttons);
      } else {
        show_message("The update did not finish", content, buttons, false);
      }
    }
  }
  return run.ok;
}

}  // namespace win
}  // namespace pimlet
