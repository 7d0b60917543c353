/*
 * Works out the program's folders from environment overrides and the platform's data home, creates
 * the data folder, and derives from that folder a key shared by every process using it.
 * resolve_app_paths passes each override through normalise_folder before building the fixed
 * sub-paths. instance_key lower-cases the data folder with ICU's simple mapping and hashes the
 * bytes, so two processes only share a key when they resolved the same data folder.
 */
#include "app/app_paths.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/folders.h"

namespace pimlet::win {
namespace {

std::string env_text(const char* name) {
  // Unset and set-but-empty both come back as "", so callers treat an empty override as absent.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::filesystem::path normalise_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(folder, ec);
  // If the path cannot be made absolute, it is kept as given and still normalised.
  if (ec) full = folder;
  full = full.lexically_normal();
  // lexically_normal leaves a trailing separator as an empty filename, so "/a/b/" becomes "/a/b"
  // here; the root "/" has an empty relative path and keeps its separator.
  if (!full.relative_path().empty() && !full.has_filename()) full = full.parent_path();
  return full;
}

AppPaths resolve_app_paths() {
  AppPaths paths;
  if (const std::string data = env_text("PIMLET_DATA_DIR"); !data.empty()) {
    paths.data_dir = normalise_folder(data);
  } else {
    const std::filesystem::path home = platform::data_home();
    if (home.empty()) throw std::runtime_error("The local application data folder is unavailable");
    paths.data_dir = normalise_folder(home / "Pimlet");
  }
  std::error_code ec;
  // The creation error is ignored: the is_directory check decides, so a folder that already exists
  // passes and a file of that name fails.
  std::filesystem::create_directories(paths.data_dir, ec);
  if (!std::filesystem::is_directory(paths.data_dir, ec)) {
    throw std::runtime_error("Cannot create the data folder " + paths.data_dir.string());
  }
  paths.exe_dir = platform::executable_path().parent_path();
  paths.webview_dir = paths.data_dir / "WebView2";
  paths.log_file = paths.data_dir / "native.log";
  paths.preferences_file = paths.data_dir / "preferences.json";
  paths.resources_dir = paths.exe_dir / "resources";
  paths.models_dir = paths.data_dir / "models";
  paths.models_e4b_dir = paths.data_dir / "models-e4b";
  if (const std::string web = env_text("PIMLET_WEB_ROOT"); !web.empty()) {
    paths.web_root = normalise_folder(web);
  } else {
    paths.web_root = paths.exe_dir / "web";
  }
  return paths;
}

}  // namespace pimlet::win

namespace pimlet {
namespace {

// Simple (one code point to one) lower-case mapping of the invariant locale. Bytes that are not
// UTF-8 are kept as they are, so distinct folders stay distinct.
std::string lower_invariant(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT advances past an ill-formed sequence and sets c negative; those bytes are copied
    // through unchanged.
    if (c < 0) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      continue;
    }
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t size = 0;
    // u_tolower maps one code point to one, and U8_MAX_LENGTH bytes hold any code point's
    // encoding.
    U8_APPEND_UNSAFE(encoded, size, u_tolower(c));
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  return out;
}

}  // namespace

std::uint64_t instance_key(const win::AppPaths& paths) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Each byte is XORed in before the multiply, the FNV-1a order, so the key depends on byte order.
  for (const char byte : lower_invariant(paths.data_dir.string())) {
    hash ^= static_cast<std::uint8_t>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace pimlet
