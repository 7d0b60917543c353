/*
 * Reads /proc/meminfo whole and takes the MemTotal and MemAvailable lines from the text, turning
 * their kB figures into bytes; parse_meminfo needs both or returns nothing.
 */
#include "platform/memory_probe.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace pimlet::platform {
namespace {

// The value of "Name:   123 kB" in bytes.
std::optional<std::uint64_t> field_bytes(std::string_view text, std::string_view name) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The name must be followed directly by a colon, so a longer name sharing the prefix does not
    // match. Only the first matching line is parsed, and a bad value there fails the field.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || rest == line.data()) return std::nullopt;
    std::string_view unit(rest, static_cast<std::size_t>(line.data() + line.size() - rest));
    // Exactly " kB" must follow the number, e.g. "MemTotal:       16303428 kB" gives 16303428 ×
    // 1024 = 16694710272 bytes.
    if (unit != " kB") return std::nullopt;
    // Refuses a kB figure whose byte count would overflow 64 bits.
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryInfo> parse_meminfo(std::string_view text) {
  const auto total = field_bytes(text, "MemTotal");
  const auto available = field_bytes(text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  return MemoryInfo{*total, *available};
}

std::optional<MemoryInfo> read_memory_info() {
  std::ifstream file("/proc/meminfo", std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parse_meminfo(text);
}

}  // namespace pimlet::platform
