#pragma once

#include <string>

namespace pimlet::ear {

// The variable's value; empty when it is unset or empty.
std::string env_value(const char* name);

// Whether "NVIDIA_TF32_OVERRIDE" reads "0", setting it to "0" first when it is unset or empty, so
// that CUDA products run in full 32-bit precision. Only the first call reads or sets anything;
// later calls return the kept answer. glibc's setenv races with getenv on other threads, so the
// program's entry makes that first call before it starts any thread.
bool ensure_tf32_override();

// The ear's model files: the folder's "decoder.gguf" and "encoder.gguf", each replaced by
// "PIMLET_EAR_DECODER" or "PIMLET_EAR_ENCODER" when set.
struct ModelPaths {
  std::string dir;
  std::string decoder;
  std::string encoder;
};
ModelPaths model_paths(const std::string& folder);

}  // namespace pimlet::ear
