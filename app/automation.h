#pragma once

namespace pimlet {

// True exactly when "PIMLET_AUTOMATION" holds the one character "1". Read on the first call and
// kept for the process: later changes of the variable are not seen.
bool automation_enabled();

// No window system to ask the user through: "PIMLET_HEADLESS" is "1", or neither DISPLAY nor
// WAYLAND_DISPLAY is set. The environment is written only before the first thread starts.
bool headless_mode();

}  // namespace pimlet
