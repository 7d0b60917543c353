#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/engine/ort_api.h"

namespace pimlet::pocket_tts {

// One loaded model: its session with the names, declared shapes (-1 for a dynamic extent) and ONNX
// element types of its inputs and outputs, read once so that runs pass the stored name arrays.
class ModelSession {
 public:
  // Throws Ort::Exception when the session cannot be made or its metadata read; the label is the
  // path when empty.
  ModelSession(Ort::Env& env, const std::string& path, const Ort::SessionOptions& options, const std::string& label);
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  // The session run with the first inputs.size() input names and every output, default run options.
  std::vector<Ort::Value> run(const std::vector<Ort::Value>& inputs);
  void run_bound(Ort::IoBinding& binding);

  Ort::Session session;
  std::vector<std::string> input_names, output_names;
  std::vector<const char*> input_name_ptrs, output_name_ptrs;
  std::vector<std::vector<std::int64_t>> input_shapes, output_shapes;
  std::vector<std::int32_t> input_types, output_types;
  std::string label;
};

std::unique_ptr<ModelSession> create_model_session(Ort::Env& env, const std::string& path,
                                                   const Ort::SessionOptions& options, const std::string& label);

// The listing of the model's inputs (name, type, declared shape) and outputs.
std::string model_info(const ModelSession& model);

// model_info on standard error, where the engine's information frame goes too.
void print_model_info(const ModelSession& model);

}  // namespace pimlet::pocket_tts
