#pragma once

#include <string>
#include <string_view>

namespace pimlet::win {

// Standard base64 with '=' padding.
std::string base64(std::string_view bytes);

}  // namespace pimlet::win
