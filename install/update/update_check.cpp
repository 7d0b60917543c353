/*
 * Checks the update feed in a fixed order: it fetches "manifest.json" and its detached
 * "manifest.json.sig", verifies a P-256 signature over the manifest's SHA-256 digest, reads the
 * JSON into an UpdateInfo and offers it only when it is newer than the running build.
 * update_check_thread drives each step and posts one UpdateCheckResult holding an error, an offer,
 * or neither. The helpers are the pieces it calls: fetch_update_file, the key helpers,
 * sha256_digest, and is_newer_update, which relies on version_numbers.
 */
#include "install/update/update_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "install/installer/sha256.h"
#include "platform/http_get.h"
#include "platform/p256_key.h"
#include "text/json_parse.h"
#include "transport/base64.h"

#ifndef PIMLET_UPDATE_KEY
// With this empty default there is no built-in key, so every update is refused unless the
// environment supplies one.
#define PIMLET_UPDATE_KEY ""
#endif

namespace pimlet {
namespace {

// A body larger than this stops the transfer, because the sink below returns false.
constexpr std::size_t kBodyLimit = 1'048'576;
constexpr long kTimeoutMs = 15000;
// Digits stop adding once a number reaches this cap, so a value stays below 2^40 * 10 + 10 and a
// long digit run cannot overflow.
constexpr std::uint64_t kNumberCap = 1ull << 40;
constexpr const char* kUnreachable = "Could not reach the update server. Check your connection and try again.";

constexpr int kRedirects = 10;

// Returns an empty string when the member is missing or is not a string; for example,
// "appVersion": 3 yields "".
std::string string_member(const nlohmann::json& root, const char* name) {
  const auto it = root.find(name);
  return it != root.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Both outputs are cleared first, so a failed call leaves both of them empty.
bool fetch_update_file(const std::string& url, std::string& body, std::string& error) {
  body.clear();
  error.clear();
  // Files travel over TLS, except from a server on this machine; a redirect is held to the same rule.
  if (!platform::is_secure_or_local_url(url)) {
    error = kUnreachable;
    return false;
  }
  platform::HttpGetOptions options{kTimeoutMs, kTimeoutMs, 0};
  options.max_redirects = kRedirects;
  options.allow_redirect = [](const std::string& target) { return platform::is_secure_or_local_url(target); };
  platform::HttpGet request(url, options);
  bool too_long = false;
  const platform::HttpGetResult result = request.perform([](long status) { return status == 200; },
                                                         [&](const char* data, std::size_t size) {
                                                           // With 1,048,000 bytes already held, a 1,000-byte
                                                           // chunk would pass the limit, so the transfer stops
                                                           // and too_long is set.
                                                           if (body.size() + size > kBodyLimit) {
                                                             too_long = true;
                                                             return false;
                                                           }
                                                           body.append(data, size);
                                                           return true;
                                                         });
  // A refused redirect stays the answer it was ("The update server answered 302.").
  if (!result.refused_redirect.empty()) {
    std::fprintf(stderr, "[update] refusing the redirect to %s: not https\n", result.refused_redirect.c_str());
  }
  // A clean transfer that got a status other than 200 reports that status, for example "The update
  // server answered 404.". Transport errors, oversized bodies and cut-short transfers all get the
  // generic message.
  if (result.error == 0 && !too_long && result.status != 0 && result.status != 200) {
    error = "The update server answered " + std::to_string(result.status) + ".";
  } else if (result.error != 0 || too_long || result.sink_failed || result.cut_short || result.status != 200) {
    error = kUnreachable;
  }
  if (!error.empty()) {
    // A partial body is dropped here, so callers never see data from a failed fetch.
    body.clear();
    return false;
  }
  return true;
}

// "0.1.33" gives {0, 1, 33}, "v2-rc10" gives {2, 10}, and text with no digits gives an empty
// vector.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (value < kNumberCap) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    numbers.push_back(value);
  }
  return numbers;
}

// Turns the 64 hex digits from finish_hex back into 32 raw bytes, so "a3" becomes 0xA3. Capital
// hex digits or a wrong length make it return false.
bool sha256_digest(std::string_view bytes, std::array<std::uint8_t, 32>& digest) {
  Sha256 hasher;
  hasher.add(bytes.data(), bytes.size());
  const std::string hex = hasher.finish_hex();
  if (hex.size() != 64) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

std::unique_ptr<platform::P256PublicKey> import_update_key(std::string_view text) {
  std::string bytes;
  // A key that fails to decode, or decodes to nothing, is rejected before any import is tried.
  if (!win::base64_decode(text, bytes) || bytes.empty()) return nullptr;
  return platform::P256PublicKey::import(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string update_key_text() {
  const char* env = std::getenv("PIMLET_UPDATE_KEY");
  if (env != nullptr) {
    const std::size_t length = std::strlen(env);
    // An empty value, or one of 2048 or more characters, falls back to the key compiled into the
    // build.
    if (length >= 1 && length <= 2047) return env;
  }
  return PIMLET_UPDATE_KEY;
}

// The first number of the build is compared first; versions are compared only when the builds
// match. For example, build "35" beats the own build 34 even with version "0.0.1". A missing build
// counts as 0.
bool is_newer_update(std::string_view app_version, std::string_view app_build) {
  const std::vector<std::uint64_t> offered = version_numbers(app_version);
  // An offered version with no digits is never treated as newer.
  if (offered.empty()) return false;
  const std::vector<std::uint64_t> own = version_numbers(win::kAppVersion);
  const std::vector<std::uint64_t> offered_build = version_numbers(app_build);
  const std::vector<std::uint64_t> own_build = version_numbers(win::kAppBuild);
  const std::uint64_t a = offered_build.empty() ? 0 : offered_build[0];
  const std::uint64_t b = own_build.empty() ? 0 : own_build[0];
  if (a != b) return a > b;
  // The shorter list is padded with zeros, so "1.0" and "1.0.0" are equal, and an equal version is
  // not newer.
  for (std::size_t i = 0; i < std::max(offered.size(), own.size()); ++i) {
    const std::uint64_t x = i < offered.size() ? offered[i] : 0;
    const std::uint64_t y = i < own.size() ? own[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

namespace win {

void update_check_thread(std::unique_ptr<UpdateCheckArgs> args) {
  const auto log = [&args](const char* line) {
    if (args->log) {
      args->log(line);
    } else {
      std::fputs(line, stderr);
    }
  };
  auto result = std::make_unique<UpdateCheckResult>();
  // Each step either fills the result's error or the offer; the one post follows.
  [&] {
    std::string base = args->feed_base;
    if (base.empty()) {
      result->error = "This build has no update feed.";
      return;
    }
    if (base.back() != '/') base += '/';
    if (!platform::is_secure_or_local_url(base)) {
      result->error = "The update feed must be an https address.";
      log("[update] refusing: the feed is not an https address\n");
      return;
    }
    // An update is code that will run: without a key to check it against, none is taken.
    const std::string key_text = update_key_text();
    if (key_text.empty()) {
      result->error = "This build has no update key, so Pimlet cannot verify updates.";
      log("[update] refusing: no verification key\n");
      return;
    }
    std::string manifest;
    std::string error;
    if (!fetch_update_file(base + "manifest.json", manifest, error)) {
      result->error = error;
      return;
    }
    std::string signature;
    // The error from the manifest fetch is passed through as it is, but a failed signature fetch
    // is reported as an unsigned update.
    if (!fetch_update_file(base + "manifest.json.sig", signature, error)) {
      result->error = "This update is not signed, and Pimlet only installs updates it can verify.";
      log("[update] refusing: no signature beside the manifest\n");
      return;
    }
    while (!signature.empty() && std::strchr(" \t\r\n\v\f", signature.back()) != nullptr) signature.pop_back();
    bool verified = false;
    std::array<std::uint8_t, 32> digest{};
    std::string raw;
    if (!manifest.empty() && !signature.empty()) {
      const std::unique_ptr<platform::P256PublicKey> key = import_update_key(key_text);
      // The checks stop at the first one that fails: key import, digest, decode, a non-empty
      // signature, then verification.
      verified = key && sha256_digest(manifest, digest) && base64_decode(signature, raw) && !raw.empty() &&
                 key->verify(digest, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()),
                                                                   raw.size()));
    }
    if (!verified) {
      result->error = "This update could not be verified, so Pimlet will not install it.";
      log("[update] refusing: the manifest signature did not verify\n");
      return;
    }
    log("[update] manifest signature verified\n");

    nlohmann::json root;
    try {
      // A parse failure becomes null, so the object check below rejects it along with other shapes
      // that are not objects.
      root = parse_json<nlohmann::json>(manifest);
    } catch (const JsonParseError&) {
      root = nullptr;
    }
    const auto files = root.is_object() ? root.find("files") : root.end();
    if (!root.is_object() || files == root.end() || !files->is_array()) {
      result->error = "The update list could not be read.";
      return;
    }
    UpdateInfo info;
    info.app_version = string_member(root, "appVersion");
    info.app_build = string_member(root, "appBuild");
    info.notes = string_member(root, "notes");
    info.manifest = manifest;
    const auto total = root.find("totalBytes");
    // A totalBytes value that is not an unsigned number becomes 0.
    info.total_bytes = total != root.end() && total->is_number_unsigned() ? total->get<std::uint64_t>() : 0;
    std::string download_base = string_member(root, "baseUrl");
    const bool usable = (download_base.starts_with("https://") || download_base.starts_with("http://")) &&
                        platform::is_secure_or_local_url(download_base);
    if (usable && download_base.back() != '/') download_base += '/';
    info.base_url = usable ? download_base : base;
    if (info.app_version.empty()) {
      result->error = "The update list does not say which version it is.";
      return;
    }
    // When the update is not newer, both the offer and the error stay empty: the check worked and
    // there is nothing to offer.
    if (is_newer_update(info.app_version, info.app_build)) result->offer = std::move(info);
  }();
  // Without a post callback, the result is discarded.
  if (args->post) args->post(std::move(result));
}

}  // namespace win
}  // namespace pimlet
