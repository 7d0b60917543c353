/*
 * Resolves ggml devices and back ends for the ear. Every lookup first makes sure the back ends are
 * loaded once. A null device stands for the CPU throughout.
 */
#include "ear/engine/ear_backends.h"

#include <ggml-backend.h>
#include <llama.h>

#include <mutex>
#include <stdexcept>

namespace pimlet::ear {

void load_backends_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Back ends that are already registered are kept, and loading happens only when the registry
    // is empty.
    if (ggml_backend_reg_count() == 0) ggml_backend_load_all();
    llama_backend_init();
  });
}

ggml_backend_dev_t first_cpu_device() {
  load_backends_once();
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) return device;
  }
  return nullptr;
}

ggml_backend_dev_t select_device(const std::string& name, std::string& chosen) {
  load_backends_once();
  const std::size_t count = ggml_backend_dev_count();
  if (name == "cpu") {
    chosen = "cpu";
    // Null means the CPU, with no device lookup.
    return nullptr;
  }
  if (name.empty() || name == "auto") {
    // Discrete GPUs are searched over all devices before any integrated GPU is considered.
    for (const auto wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
      for (std::size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(device) == wanted) {
          chosen = ggml_backend_dev_name(device);
          return device;
        }
      }
    }
    chosen = "cpu";
    return nullptr;
  }
  std::string available;
  // A match returns at once, so the error message lists every device name only when none matched.
  for (std::size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const std::string device_name = ggml_backend_dev_name(device);
    if (device_name == name) {
      chosen = device_name;
      return device;
    }
    if (!available.empty()) available += ", ";
    available += device_name;
  }
  throw std::invalid_argument("ear device names no ggml device: " + name + " (available: " + available + ")");
}

void set_backend_threads(ggml_backend_t backend, int threads) {
  if (backend == nullptr) return;
  ggml_backend_dev_t device = ggml_backend_get_device(backend);
  // A back end without a device or registry has no way to take a thread count, and is left as it
  // is.
  ggml_backend_reg_t registry = device == nullptr ? nullptr : ggml_backend_dev_backend_reg(device);
  if (registry == nullptr) return;
  // The setter is looked up by name, because only some back ends export it.
  auto set = reinterpret_cast<ggml_backend_set_n_threads_t>(
      ggml_backend_reg_get_proc_address(registry, "ggml_backend_set_n_threads"));
  if (set != nullptr) set(backend, threads);
}

}  // namespace pimlet::ear
