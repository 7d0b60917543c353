#pragma once

// ONNX Runtime helpers of the speech engine tests (header-only: the shared test support library is
// built without the runtime's headers).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/engine/config.h"
#include "speech/engine/model_session.h"
#include "speech/engine/session_options.h"
#include "tests/support/speech_fixtures.h"

namespace pimlet::test {

// A session of one of the set-up's speech graphs with one intra-op thread and the engine's recipe.
inline std::unique_ptr<pocket_tts::ModelSession> load_speech_model(const std::string& name,
                                                                   const std::string& label = "test") {
  auto options = pocket_tts::make_session_options(pocket_tts::Config{}, 1, name);
  return pocket_tts::create_model_session(pocket_tts::ort_environment(), speech_model(name).string(), options, label);
}

inline const OrtMemoryInfo* cpu_memory() {
  static const Ort::MemoryInfo memory = [] {
    pocket_tts::ort_api();
    return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  }();
  return memory;
}

// Tensors over the caller's memory, which must outlive them.
inline Ort::Value float_tensor(std::vector<float>& data, const std::vector<std::int64_t>& shape) {
  return Ort::Value::CreateTensor<float>(cpu_memory(), data.data(), data.size(), shape.data(), shape.size());
}

inline Ort::Value int64_tensor(std::vector<std::int64_t>& data, const std::vector<std::int64_t>& shape) {
  return Ort::Value::CreateTensor<std::int64_t>(cpu_memory(), data.data(), data.size(), shape.data(), shape.size());
}

}  // namespace pimlet::test
