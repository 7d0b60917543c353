#pragma once

#include <string>

typedef struct ggml_backend_device* ggml_backend_dev_t;
typedef struct ggml_backend* ggml_backend_t;

namespace pimlet::ear {

// Loads every available ggml back end when none is registered yet, then initialises llama.cpp;
// once per process, from any thread.
void load_backends_once();

// "cpu": none (the CPU). Empty or "auto": the first GPU device, else the first integrated GPU,
// else none. Any other name: the device of exactly that name, or std::invalid_argument
// "ear device names no ggml device: NAME (available: A, B)". `chosen` receives the resolved name.
ggml_backend_dev_t select_device(const std::string& name, std::string& chosen);

// The first CPU device, or none when no CPU back end is loaded.
ggml_backend_dev_t first_cpu_device();

// Gives the back end its thread count when its registry offers "ggml_backend_set_n_threads".
void set_backend_threads(ggml_backend_t backend, int threads);

}  // namespace pimlet::ear
