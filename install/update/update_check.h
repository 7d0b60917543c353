#pragma once

// The update check: the feed's "manifest.json", verified against the update key by its detached
// signature "manifest.json.sig", read into an offer and compared with the program's own version.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet {
namespace platform {
class P256PublicKey;
}

namespace win {

// The program's own version and build number, fixed in the build.
inline constexpr const char* kAppVersion = "0.1.33";
inline constexpr const char* kAppBuild = "34";

struct UpdateInfo {
  std::string app_version;
  std::string app_build;
  // Where the files come from: a usable "baseUrl" (with a trailing "/"), else the feed base.
  std::string base_url;
  // The manifest exactly as fetched and verified; staging installs from this text.
  std::string manifest;
  std::string notes;
  std::uint64_t total_bytes = 0;
};

struct UpdateCheckResult {
  std::optional<UpdateInfo> offer;  // only for a newer version
  std::string error;                // empty when the check worked, with or without an offer
};

// Hands the result to the jar window; false when it is gone, and the result is then dropped unread.
using UpdateResultPost = std::function<bool(std::unique_ptr<UpdateCheckResult>)>;

struct UpdateCheckArgs {
  UpdateResultPost post;
  std::string feed_base;
  // Receives every "[update] " line; empty: standard error.
  std::function<void(const std::string&)> log;
};

// The check thread's body: posts exactly one result.
void update_check_thread(std::unique_ptr<UpdateCheckArgs> args);

}  // namespace win

// Fetches the URL with status 200 and a body of at most 1 MiB; false with the error text otherwise.
bool fetch_update_file(const std::string& url, std::string& body, std::string& error);
// Every run of ASCII digits as a number; digits stop changing a number once it reaches 2^40.
std::vector<std::uint64_t> version_numbers(std::string_view text);
bool sha256_digest(std::string_view bytes, std::array<std::uint8_t, 32>& digest);
std::unique_ptr<platform::P256PublicKey> import_update_key(std::string_view text);
// The key text: "PIMLET_UPDATE_KEY" when it holds 1 to 2047 characters, else the key given to the
// build, else empty.
std::string update_key_text();
// The newer-than rule against the program's own version and build.
bool is_newer_update(std::string_view app_version, std::string_view app_build);

}  // namespace pimlet
