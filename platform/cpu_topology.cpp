/*
 * Counts distinct physical cores from a sysfs tree. When devices/cpu_core/cpus can be read, its
 * CPU list is parsed and each listed CPU's topology files give a (package, core id) pair.
 * Otherwise every cpuN directory under devices/system/cpu is read the same way. A std::set of
 * those pairs drops duplicates, so sibling hyper-threads add one core, and a CPU whose topology
 * files cannot be read is simply skipped.
 */
#include "platform/cpu_topology.h"

#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pimlet::platform {
namespace {

// Only the first line is returned; an empty or unreadable file gives nothing.
std::optional<std::string> read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long> read_number(const std::filesystem::path& path) {
  const auto line = read_line(path);
  if (!line) return std::nullopt;
  try {
    // std::stol skips leading whitespace and stops at the first non-digit, so a trailing newline
    // is ignored; a line with no number, or one out of range, throws and becomes nothing.
    return std::stol(*line);
  } catch (...) {
    return std::nullopt;
  }
}

// "0-3,8,10-11" -> the listed CPU numbers; nothing for a malformed list. Ranges are capped, so a
// corrupt file cannot make the list huge.
std::optional<std::vector<long>> parse_cpu_list(const std::string& text) {
  std::vector<long> cpus;
  std::size_t at = 0;
  auto number = [&]() -> std::optional<long> {
    const std::size_t start = at;
    long v = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      v = v * 10 + (text[at++] - '0');
      // The cap is checked as each digit is added, so v cannot overflow and a range covers at most
      // 65536 CPUs.
      if (v > 65'535) return std::nullopt;
    }
    if (at == start) return std::nullopt;
    return v;
  };
  // Parsing stops at a newline. For example, "0-2,5" gives 0, 1, 2, 5. Any separator other than
  // ',' or '-' makes the next number() fail. Empty text gives an empty list, not nothing.
  while (at < text.size() && text[at] != '\n') {
    const auto first = number();
    if (!first) return std::nullopt;
    long last = *first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      const auto end = number();
      // A reversed range such as "5-3" counts as malformed.
      if (!end || *end < *first) return std::nullopt;
      last = *end;
    }
    for (long c = *first; c <= last; ++c) cpus.push_back(c);
    if (at < text.size() && text[at] == ',') ++at;
  }
  return cpus;
}

std::optional<std::pair<long, long>> core_of(const std::filesystem::path& cpu_dir) {
  const auto package = read_number(cpu_dir / "topology" / "physical_package_id");
  const auto core = read_number(cpu_dir / "topology" / "core_id");
  if (!package || !core) return std::nullopt;
  return std::make_pair(*package, *core);
}

}  // namespace

unsigned performance_core_count(const std::filesystem::path& sysfs_root) {
  const std::filesystem::path cpu_root = sysfs_root / "devices" / "system" / "cpu";
  std::set<std::pair<long, long>> cores;
  // The hybrid list wins whenever the file can be read; a malformed list gives 0 rather than
  // falling back to the directory scan.
  if (const auto listed = read_line(sysfs_root / "devices" / "cpu_core" / "cpus")) {
    const auto cpus = parse_cpu_list(*listed);
    if (!cpus) return 0;
    for (long cpu : *cpus) {
      if (const auto core = core_of(cpu_root / ("cpu" + std::to_string(cpu)))) cores.insert(*core);
    }
    return static_cast<unsigned>(cores.size());
  }
  std::error_code ec;
  // An error opening or stepping through the directory ends the scan with the cores counted so
  // far.
  std::filesystem::directory_iterator it(cpu_root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only "cpu" followed by digits alone names a CPU directory, which skips entries such as
    // cpufreq or cpuidle; the size check guarantees at least one digit.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    bool digits = true;
    for (std::size_t i = 3; i < name.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(name[i]));
    if (!digits) continue;
    if (const auto core = core_of(it->path())) cores.insert(*core);
  }
  return static_cast<unsigned>(cores.size());
}

}  // namespace pimlet::platform
