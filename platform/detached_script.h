#pragma once

// The folder swap of an update, in a process that outlives this one: it waits until this process
// has ended, exchanges the staged folder and the installed one in a single step, so the install
// path never stands empty whenever the swap is stopped, and then runs a shell script that finishes
// (log, start, clean up). Where the file system cannot exchange two folders it renames the
// installed one aside and the staged one into its place, the two renames back to back. Only this
// process holds the write end of the pipe it waits on, so its read reaches the end exactly when
// this process is gone.

#include <filesystem>

namespace pimlet::platform {

// What the script is told as its first argument.
inline constexpr const char* kSwapDone = "swapped";          // the old version is where the staged one was
inline constexpr const char* kSwapMoved = "moved";           // renamed: the old version is aside
inline constexpr const char* kSwapNotStartable = "not-startable";
inline constexpr const char* kSwapFailed = "not-swapped";    // the exchange failed; nothing moved
inline constexpr const char* kSwapNotMoved = "not-moved";    // the installed folder could not be moved aside
inline constexpr const char* kSwapPutBack = "put-back";      // the staged one could not move in; the old is back
inline constexpr const char* kSwapStranded = "stranded";     // nor could the old one move back: it is aside

struct SwapFolders {
  std::filesystem::path staged, install;
  std::filesystem::path aside;  // where the renames put the installed folder; must not exist
};

// Faults for tests: each that is not 0 is the error its step fails with instead of being tried.
struct SwapFaults {
  int exchange = 0;
  int aside = 0;    // install to aside
  int move_in = 0;  // staged to install
};

// Starts the waiting process in its own session, in `folder`. Once this process has ended it
// exchanges `staged` and `install` (renameat2 with RENAME_EXCHANGE) when `program` is startable,
// or renames them where the file system lacks the exchange, then runs /bin/sh with the script, the
// outcome, `staged`, `install` and `aside` (never pasted into a command line). Returns the write
// end of the pipe, close-on-exec, which the caller keeps open for as long as the swap must wait;
// -1 when nothing could be started.
int start_detached_swap(const std::filesystem::path& script, const SwapFolders& folders,
                        const std::filesystem::path& program, const std::filesystem::path& folder,
                        const SwapFaults& faults = {});

// Closes a descriptor returned above (for a process that must let the swap go on before it ends).
void release_script_pipe(int fd);

}  // namespace pimlet::platform
