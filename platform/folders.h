#pragma once

#include <filesystem>

namespace pimlet::platform {

// Full path of the running executable (/proc/self/exe, links resolved). Throws std::runtime_error
// "Cannot read the executable's path" or "Executable path too long".
std::filesystem::path executable_path();

// The user's data home: "$XDG_DATA_HOME" when it is an absolute path, else "$HOME/.local/share"
// (the password database's home when HOME is unset); empty when no home is known.
std::filesystem::path data_home();

// "$XDG_RUNTIME_DIR" when it is an absolute path naming a directory that this user owns with mode
// 0700, else empty. Per-user, private, cleared at log-out: the place for lock files and sockets.
std::filesystem::path runtime_dir();

}  // namespace pimlet::platform
