#pragma once

#include <string>
#include <string_view>

namespace pimlet {

// The office game's cubicle names as the recogniser tends to mishear them ("foresee", "furby", "to be"...)
// put back as the names the office knows ("4 C", "4 B", "Two B"...). Text that holds none stays as it is.
std::string correct_cubicle_names(std::string_view text);

}  // namespace pimlet
