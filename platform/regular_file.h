#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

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

// Tests only: while set, each open of read_state_file first asks the fault, and a non-zero errno
// value it returns makes that open fail with it.
using StateFileFault = std::function<int(const std::filesystem::path&)>;
void set_state_file_fault(StateFileFault fault);

}  // namespace pimlet::platform
