/*
 * Resolves a model path to the target GGUF, an optional projector and a tokenizer path in one pass
 * over the folder's entries. It throws when the target is not unique or a filesystem call fails.
 */
#include "brain/runtime/model_scan.h"

#include <optional>
#include <stdexcept>
#include <system_error>

#include "brain/runtime/runtime_log.h"

namespace pimlet::llama {
namespace {

namespace fs = std::filesystem;

// Errors meaning the path or an entry is absent; they are tolerated so the caller's own not-found
// handling applies.
bool not_found(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

bool starts_with(const std::string& name, std::string_view prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

ModelFiles scan_model_files(const std::string& model_dir) {
  const fs::path path(model_dir);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && !not_found(error)) throw fs::filesystem_error("status", path, error);

  ModelFiles files;
  fs::path folder;
  if (fs::is_regular_file(status) && path.extension().string() == ".gguf") {
    files.target = path;
    folder = path.parent_path();
    // A bare file name such as "m.gguf" has an empty parent, so the current folder is scanned.
    if (folder.empty()) folder = ".";
  } else if (fs::is_directory(status)) {
    folder = path;
  } else {
    throw std::invalid_argument("Gemma model directory not found: " + model_dir);
  }

  std::optional<std::string> projector;
  fs::path target;
  int targets = 0;
  fs::directory_iterator it(folder, error);
  if (error) throw fs::filesystem_error("directory_iterator::directory_iterator", folder, error);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw fs::filesystem_error("directory_iterator::directory_iterator", folder, error);
    const fs::file_status entry_status = it->status(error);
    if (error && !not_found(error)) throw fs::filesystem_error("directory_entry::status", it->path(), error);
    // A tolerated status error is cleared so the loop's checks see only iteration errors.
    error.clear();
    if (!fs::is_regular_file(entry_status) || it->path().extension().string() != ".gguf") continue;
    const std::string name = it->path().filename().string();
    if (starts_with(name, "mmproj-")) {
      // The lowest name wins, whatever order the folder lists them in.
      if (!projector || name < *projector) projector = name;
    } else if (!starts_with(name, "mtp-")) {
      // Each other ".gguf" file counts; target keeps the last one listed and is used only when the
      // count is exactly one.
      ++targets;
      target = it->path();
    }
  }
  // A failing increment makes the iterator equal the end iterator and leaves the loop, so its
  // error is caught only here.
  if (error) throw fs::filesystem_error("directory_iterator::directory_iterator", folder, error);

  if (files.target.empty()) {
    if (targets != 1)
      throw std::invalid_argument("Gemma model directory needs exactly one target GGUF (neither mmproj-* nor mtp-*): " +
                                  model_dir);
    files.target = target;
  }
  if (projector) files.projector = folder / *projector;

  const fs::path tokenizer = folder / "tokenizer.json";
  // The error-code overload returns false on failure instead of throwing, which sends the lookup
  // on to the environment variable.
  if (fs::is_regular_file(tokenizer, error)) {
    files.tokenizer = tokenizer.string();
  } else if (std::string variable = env_text("PIMLET_GEMMA_TOKENIZER"); !variable.empty()) {
    files.tokenizer = std::move(variable);
  } else {
    throw std::invalid_argument("Gemma tokenizer.json not found beside the GGUF; set PIMLET_GEMMA_TOKENIZER");
  }
  return files;
}

}  // namespace pimlet::llama
