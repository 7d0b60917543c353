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
