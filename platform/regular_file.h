#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pimlet::platform {

// The whole content of a regular file of at most `max_size` bytes; nothing when the path cannot be
// opened, names anything but a regular file (a FIFO, a device, a folder), is larger, or a read
// fails. Never waits on the thing at the path: a FIFO is refused without waiting for a writer.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_size);

// A state file that is there but cannot be read whole; the message names the file.
class UnreadableStateFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a file the program keeps its state in; nothing only when no file is at the path.
// Anything else that cannot be read whole (permission denied, an I/O error, no regular file, more
// than `max_size` bytes) throws UnreadableStateFile: a caller that took it for missing would write
// a fresh file over the user's state.
std::optional<std::string> read_state_file(const std::filesystem::path& path, std::uintmax_t max_size);

// A state file that cannot be used and could not be moved aside either; the message names the file.
class UnmovableStateFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Moves a state file that is there but cannot be used out of the way of the save that would replace
// it with defaults: renamed to "<name>.bad-<now_ms>" beside it, or to the first later ms whose name
// is free, never over an existing file. Returns the new path. When it cannot be moved throws
// UnmovableStateFile naming the file, `why` (what is wrong with it) and the error: the caller must
// then not go on to write over it.
std::filesystem::path set_aside_state_file(const std::filesystem::path& path, std::int64_t now_ms,
                                           std::string_view why);

// Tests only: while set, each open of read_state_file first asks the fault, and a non-zero errno
// value it returns makes that open fail with it.
using StateFileFault = std::function<int(const std::filesystem::path&)>;
void set_state_file_fault(StateFileFault fault);
// Tests only: the same for the move of set_aside_state_file, asked with the file's path.
void set_state_file_move_fault(StateFileFault fault);

}  // namespace pimlet::platform
