/*
 * Reads physical memory from the platform and graphics adapters from the ggml device registry,
 * then picks one adapter and merges both into a SystemProbe. list_adapters fills AdapterInfo
 * records; choose_adapter walks them and compares each hardware adapter against the best so far
 * with better, which consults effective_integrated for adapters whose integrated flag is unknown.
 * probe_gpus ties these together after memory_status has supplied the RAM fields, and the two
 * formatting helpers turn byte counts into log and dialog text.
 */
#include "app/system_probe.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/memory_probe.h"

namespace pimlet::win {
namespace {

// A flag of its own wins; otherwise the first non-software adapter with a known flag and the same
// vendor and device ids lends it. Adapters from list_adapters always carry a flag, so the
// borrowing matters only for other lists.
bool effective_integrated(const std::vector<AdapterInfo>& adapters, std::size_t index) {
  const AdapterInfo& adapter = adapters[index];
  if (adapter.integrated) return *adapter.integrated;
  for (const AdapterInfo& other : adapters) {
    if (!other.software && other.integrated && other.vendor_id == adapter.vendor_id &&
        other.device_id == adapter.device_id) {
      return *other.integrated;
    }
  }
  return false;
}

// True when the candidate beats the best so far at the first rule on which the two differ.
bool better(const std::vector<AdapterInfo>& adapters, std::size_t candidate, std::size_t best) {
  const AdapterInfo& a = adapters[candidate];
  const AdapterInfo& b = adapters[best];
  // Example: a discrete NVIDIA card against the Microsoft adapter wins at this first rule,
  // whatever their memory.
  const bool a_microsoft = a.vendor_id == vendor_microsoft, b_microsoft = b.vendor_id == vendor_microsoft;
  if (a_microsoft != b_microsoft) return !a_microsoft;
  const bool a_integrated = effective_integrated(adapters, candidate);
  const bool b_integrated = effective_integrated(adapters, best);
  if (a_integrated != b_integrated) return !a_integrated;
  const bool a_nvidia = a.vendor_id == vendor_nvidia, b_nvidia = b.vendor_id == vendor_nvidia;
  if (a_nvidia != b_nvidia) return a_nvidia;
  // Equal memory keeps the earlier adapter, since the comparison is strict.
  return a.dedicated > b.dedicated;
}

}  // namespace

SystemProbe memory_status() {
  SystemProbe probe;
  const auto memory = platform::read_memory_info();
  if (memory && memory->total != 0) {
    probe.ram_total = memory->total;
    // Available memory is clamped to the total, so the probe never reports more free than
    // installed.
    probe.ram_available = memory->available < memory->total ? memory->available : memory->total;
  }
  return probe;
}

std::optional<std::size_t> choose_adapter(const std::vector<AdapterInfo>& adapters) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].software) continue;
    // The first hardware adapter seeds the best; software adapters are never compared.
    if (!best || better(adapters, i, *best)) best = i;
  }
  return best;
}

std::vector<AdapterInfo> list_adapters() {
  std::vector<AdapterInfo> adapters;
  const std::size_t count = ggml_backend_dev_count();
  for (std::size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    // Only graphics devices are adapters; the processor and its accelerators are not.
    if (props.type != GGML_BACKEND_DEVICE_TYPE_GPU && props.type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    AdapterInfo adapter;
    adapter.name = props.description != nullptr ? props.description : (props.name != nullptr ? props.name : "");
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char* reg_name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    // The registry gives no PCI ids; only the CUDA back-end says who made the card.
    if (reg_name != nullptr && std::strcmp(reg_name, "CUDA") == 0) adapter.vendor_id = vendor_nvidia;
    adapter.dedicated = props.memory_total;
    adapter.available = props.memory_free;
    adapter.integrated = props.type == GGML_BACKEND_DEVICE_TYPE_IGPU;
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

SystemProbe probe_gpus(SystemProbe status, bool /*ask_integrated*/) {
  SystemProbe result;
  // Only the RAM fields of status are carried over; every adapter field is rebuilt from the
  // registry.
  result.ram_available = status.ram_available;
  result.ram_total = status.ram_total;
  const std::vector<AdapterInfo> adapters = list_adapters();
  const auto chosen = choose_adapter(adapters);
  if (!chosen) return result;
  const AdapterInfo& adapter = adapters[*chosen];
  result.vram_dedicated = adapter.dedicated;
  result.vram_available = adapter.available;
  result.adapter_name = adapter.name;
  result.vendor_id = adapter.vendor_id;
  result.integrated = effective_integrated(adapters, *chosen);
  return result;
}

std::string log_bytes(const std::optional<std::uint64_t>& bytes) {
  if (!bytes) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(*bytes) / 1073741824.0);
  return text;
}

std::string dialog_bytes(std::uint64_t bytes) {
  char text[64];
  // Rounds down: 17179869183 bytes is 15.9999 GiB, which gives 1599 hundredths and "15.99", where
  // %.2f alone would print "16.00".
  std::snprintf(text, sizeof text, "%.2f", std::floor(static_cast<double>(bytes) / 1073741824.0 * 100.0) / 100.0);
  return text;
}

}  // namespace pimlet::win
