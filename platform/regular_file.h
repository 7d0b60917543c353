#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pimlet::platform {

// The whole content of a regular file of at most `max_size` bytes; nothing when the path cannot be
// opened, names anything but a regular file (a FIFO, a device, a folder), is larger, or a read
// fails. Never waits on the thing at the path: a FIFO is refused without waiting for a writer.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_size);

}  // namespace pimlet::platform
