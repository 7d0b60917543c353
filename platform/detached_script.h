#pragma once

// Starting a shell script that outlives this process and learns when it has ended: the script runs
// in its own session with the read end of a pipe as descriptor 3, and only this process holds the
// write end, so the script's read reaches its end exactly when this process is gone.

#include <filesystem>
#include <string>
#include <vector>

namespace pimlet::platform {

// Runs /bin/sh with the script and the arguments (never pasted into a command line) in `folder`.
// Returns the write end of the pipe, close-on-exec, which the caller keeps open for as long as the
// script must wait; -1 when the script could not be started.
int start_detached_script(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                          const std::filesystem::path& folder);

// Closes a descriptor returned above (for a process that must let the script go on before it ends).
void release_script_pipe(int fd);

}  // namespace pimlet::platform
