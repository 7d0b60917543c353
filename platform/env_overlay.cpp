/*
 * Keeps a mutex-guarded name-to-value map, built on first use, that env_lookup consults before
 * falling back to getenv; a later set of the same name replaces the earlier value.
 */
#include "platform/env_overlay.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace pimlet::platform {
namespace {

struct Overlay {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> values;
};

Overlay& overlay() {
  static Overlay instance;
  return instance;
}

}  // namespace

void set_env_overlay(const char* name, const std::string& value) {
  Overlay& o = overlay();
  const std::lock_guard lock(o.mutex);
  o.values[name] = value;
}

std::optional<std::string> env_lookup(const char* name) {
  {
    Overlay& o = overlay();
    const std::lock_guard lock(o.mutex);
    if (const auto it = o.values.find(std::string_view(name)); it != o.values.end()) return it->second;
  }
  // The process environment is written only before the first thread starts.
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace pimlet::platform
