#pragma once

#include <string_view>

namespace pimlet::win {

// The page bridge's host scripts, embedded by the build from app/scripts/: 101 the bridge, 102 the
// overlay, 103 the automation script. Empty for any other id.
std::string_view embedded_host_script(int id);

}  // namespace pimlet::win
