#pragma once

namespace pimlet {

// True exactly when "PIMLET_AUTOMATION" holds the one character "1". Read on the first call and
// kept for the process: later changes of the variable are not seen.
bool automation_enabled();

}  // namespace pimlet
