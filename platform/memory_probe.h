#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pimlet::platform {

struct MemoryInfo {
  std::uint64_t total = 0;      // installed physical memory, bytes
  std::uint64_t available = 0;  // what new work can take without swapping, bytes
};

// The "MemTotal" and "MemAvailable" lines of a /proc/meminfo text (kB); nothing when either is
// missing or unreadable.
std::optional<MemoryInfo> parse_meminfo(std::string_view text);

// /proc/meminfo of this machine; nothing when it cannot be read.
std::optional<MemoryInfo> read_memory_info();

}  // namespace pimlet::platform
