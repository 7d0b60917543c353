/*
 * Returns the PIMLET_UPDATE_URL environment value, or empty text when it is unset.
 */
#include "install/update_feed.h"

#include <cstdlib>

namespace pimlet {

std::string update_feed_base() {
  const char* env = std::getenv("PIMLET_UPDATE_URL");
  return env != nullptr ? env : "";
}

}  // namespace pimlet
