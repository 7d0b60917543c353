#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pimlet::win {

// What the memory and graphics-adapter probes found; a count that could not be read is empty.
struct SystemProbe {
  std::optional<std::uint64_t> ram_available;  // never more than ram_total
  std::optional<std::uint64_t> ram_total;
  std::optional<std::uint64_t> vram_available;  // the chosen adapter's free local memory
  std::optional<std::uint64_t> vram_dedicated;
  std::string adapter_name;     // UTF-8; empty when no adapter was chosen
  std::uint32_t vendor_id = 0;  // PCI vendor id, 0 when none or unknown
  bool integrated = false;
};

// One graphics adapter as the device registry reports it.
struct AdapterInfo {
  std::string name;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint64_t dedicated = 0;
  std::optional<std::uint64_t> available;
  bool software = false;
  std::optional<bool> integrated;  // empty when the registry cannot tell
};

inline constexpr std::uint32_t vendor_microsoft = 0x1414;
inline constexpr std::uint32_t vendor_nvidia = 0x10DE;

// The physical memory of the machine; both fields empty when it cannot be read or reads as 0.
SystemProbe memory_status();

// The index of the adapter to run on, or nothing when there is no hardware adapter. Software
// adapters are never chosen. A later adapter replaces the best so far at the first rule on which
// they differ: not Microsoft's, discrete, NVIDIA, more dedicated memory. An adapter whose
// integrated flag is unknown borrows the known flag of the first adapter with the same vendor
// and device id, else counts as discrete.
std::optional<std::size_t> choose_adapter(const std::vector<AdapterInfo>& adapters);

// The graphics adapters of this process's device registry (ggml), in its order.
std::vector<AdapterInfo> list_adapters();

// The status's memory fields plus the chosen adapter's fields. The device registry always knows
// whether a device is integrated, so ask_integrated changes nothing here.
SystemProbe probe_gpus(SystemProbe status, bool ask_integrated);

// Counts in the log form "%.2f GB" of bytes / 2^30, or "unknown".
std::string log_bytes(const std::optional<std::uint64_t>& bytes);
// The dialog form "%.2f" of floor(bytes / 2^30 * 100) / 100, so that a dialog never rounds up.
std::string dialog_bytes(std::uint64_t bytes);

}  // namespace pimlet::win
