#pragma once

#include <string>

namespace pimlet {

// The update feed's base address: "PIMLET_UPDATE_URL" when set and not empty. No feed is built
// in, so it is empty otherwise ("not built in").
std::string update_feed_base();

}  // namespace pimlet
