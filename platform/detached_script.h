#pragma once

// The folder swap of an update, in a process that outlives this one: it waits until this process
// has ended, exchanges the staged folder and the installed one in a single step, so the install
// path never stands empty whenever the swap is stopped, and then runs a shell script that finishes
// (log, start, clean up). Only this process holds the write end of the pipe it waits on, so its
// read reaches the end exactly when this process is gone.

#include <filesystem>

namespace pimlet::platform {

// What the script is told as its first argument.
inline constexpr const char* kSwapDone = "swapped";
inline constexpr const char* kSwapNotStartable = "not-startable";
inline constexpr const char* kSwapFailed = "not-swapped";

// Starts the waiting process in its own session, in `folder`. Once this process has ended it
// exchanges `staged` and `install` (renameat2 with RENAME_EXCHANGE) when `program` is startable,
// then runs /bin/sh with the script, the outcome, `staged` and `install` (never pasted into a
// command line). Returns the write end of the pipe, close-on-exec, which the caller keeps open
// for as long as the swap must wait; -1 when nothing could be started.
int start_detached_swap(const std::filesystem::path& script, const std::filesystem::path& staged,
                        const std::filesystem::path& install, const std::filesystem::path& program,
                        const std::filesystem::path& folder);

// Closes a descriptor returned above (for a process that must let the swap go on before it ends).
void release_script_pipe(int fd);

}  // namespace pimlet::platform
