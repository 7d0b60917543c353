/*
 * load_op_model registers the custom operators on the session options before it creates the
 * session; without that step the operator cannot be resolved. Tests feed the session tensors built
 * from random_values and read results with output_values. expect_run_error turns a refused run
 * into a check on the error message.
 */
#pragma once

// What the custom operator tests share: single-node sessions of the "pockettts" domain, random
// inputs, and reading an output back.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech/ops/pocket_ops.h"
#include "tests/speech/engine/ort_fixtures.h"

namespace pimlet::test {

// name picks the model file and is also passed to make_session_options and create_model_session;
// threads sets the session's thread count.
inline std::unique_ptr<pocket_tts::ModelSession> load_op_model(const std::string& name, int threads = 4) {
  auto options = pocket_tts::make_session_options(pocket_tts::Config{}, threads, name);
  pocket_tts::register_pocket_ops(options);
  return pocket_tts::create_model_session(pocket_tts::ort_environment(), speech_model(name).string(), options, name);
}

// A given seed always yields the same values, uniform in [low, high), so tests can rebuild
// identical inputs.
inline std::vector<float> random_values(std::size_t n, std::uint32_t seed, float low = -1.0f, float high = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(low, high);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

inline std::vector<float> output_values(const Ort::Value& v) {
  // Copies every element out as float, so the tensor must hold floats.
  const float* p = v.GetTensorData<float>();
  return {p, p + v.GetTensorTypeAndShapeInfo().GetElementCount()};
}

// Multiplies the dimensions together; an empty shape gives 1.
inline std::size_t count_of(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (const auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// Runs the model, expecting a failure whose message contains `message`.
inline void expect_run_error(pocket_tts::ModelSession& model, const std::vector<Ort::Value>& inputs,
                             const std::string& message) {
  // Only Ort::Exception is caught; a run that succeeds is recorded as a failure, and any other
  // exception type propagates.
  try {
    model.run(inputs);
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
  }
}

}  // namespace pimlet::test
