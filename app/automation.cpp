/*
 * Reads the environment switches for automation and headless running; automation_enabled caches
 * its answer in a function-local static, while headless_mode reads the environment afresh on every
 * call.
 */
#include "app/automation.h"

#include <cstdlib>
#include <cstring>

namespace pimlet {

bool automation_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("PIMLET_AUTOMATION");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

}  // namespace pimlet

namespace pimlet {

bool headless_mode() {
  const char* forced = std::getenv("PIMLET_HEADLESS");
  if (forced != nullptr && std::strcmp(forced, "1") == 0) return true;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty DISPLAY or WAYLAND_DISPLAY counts as unset.
  return (display == nullptr || display[0] == '\0') && (wayland == nullptr || wayland[0] == '\0');
}

}  // namespace pimlet
