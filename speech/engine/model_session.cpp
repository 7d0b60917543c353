/*
 * Wraps an ONNX Runtime session together with input and output metadata read once at construction,
 * and formats that metadata for diagnostics. The constructor copies each name into an owned string
 * and only afterwards builds the pointer arrays that run passes to Session::Run. run feeds inputs
 * by position against those names. run_bound leaves naming to the binding.
 */
#include "speech/engine/model_session.h"

#include <cstdio>

#include "speech/engine/session_options.h"

namespace pimlet::pocket_tts {
namespace {

Ort::Session open_session(Ort::Env& env, const std::string& path, const Ort::SessionOptions& options) {
  // Binds the C++ wrappers to the API table before any Ort object is built here.
  ort_api();
  return Ort::Session(env, widen_path(path).c_str(), options);
}

void read_side(const Ort::TypeInfo& info, std::vector<std::vector<std::int64_t>>& shapes,
               std::vector<std::int32_t>& types) {
  // Non-tensor entries still get an empty shape and an undefined type, so the shape and type
  // vectors stay index-aligned with the name vectors.
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    shapes.emplace_back();
    types.push_back(ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED);
    return;
  }
  const auto tensor = info.GetTensorTypeAndShapeInfo();
  shapes.push_back(tensor.GetShape());
  types.push_back(static_cast<std::int32_t>(tensor.GetElementType()));
}

// Codes not listed here are printed numerically by model_info as type(n).
const char* type_name(std::int32_t type) {
  switch (type) {
    case 1: return "float32";
    case 2: return "uint8";
    case 3: return "int8";
    case 6: return "int32";
    case 7: return "int64";
    case 9: return "bool";
    case 10: return "float16";
    default: return nullptr;
  }
}

}  // namespace

ModelSession::ModelSession(Ort::Env& env, const std::string& path, const Ort::SessionOptions& options,
                           const std::string& label_text)
    : session(open_session(env, path, options)), label(label_text.empty() ? path : label_text) {
  Ort::AllocatorWithDefaultOptions allocator;
  const std::size_t inputs = session.GetInputCount();
  for (std::size_t i = 0; i < inputs; ++i) {
    // The allocated name is copied into a std::string at once, because the returned holder frees
    // its buffer at the end of the statement.
    input_names.push_back(session.GetInputNameAllocated(i, allocator).get());
    read_side(session.GetInputTypeInfo(i), input_shapes, input_types);
  }
  const std::size_t outputs = session.GetOutputCount();
  for (std::size_t i = 0; i < outputs; ++i) {
    output_names.push_back(session.GetOutputNameAllocated(i, allocator).get());
    read_side(session.GetOutputTypeInfo(i), output_shapes, output_types);
  }
  // Filled only after the name vectors have stopped growing, since growing a vector can move the
  // strings these pointers refer to.
  for (const auto& name : input_names) input_name_ptrs.push_back(name.c_str());
  for (const auto& name : output_names) output_name_ptrs.push_back(name.c_str());
}

std::vector<Ort::Value> ModelSession::run(const std::vector<Ort::Value>& inputs) {
  // Every output name is passed, so the result holds one value per declared output, in declaration
  // order.
  return session.Run(Ort::RunOptions{nullptr}, input_name_ptrs.data(), inputs.data(), inputs.size(),
                     output_name_ptrs.data(), output_name_ptrs.size());
}

void ModelSession::run_bound(Ort::IoBinding& binding) { session.Run(Ort::RunOptions{nullptr}, binding); }

std::unique_ptr<ModelSession> create_model_session(Ort::Env& env, const std::string& path,
                                                   const Ort::SessionOptions& options, const std::string& label) {
  return std::make_unique<ModelSession>(env, path, options, label);
}

std::string model_info(const ModelSession& model) {
  std::string out = "\n  Model: " + model.label + "\n";
  out += "    Inputs (" + std::to_string(model.input_names.size()) + "):\n";
  for (std::size_t i = 0; i < model.input_names.size(); ++i) {
    const char* name = type_name(model.input_types[i]);
    out += "      [" + std::to_string(i) + "] " + model.input_names[i] + " : " +
           (name != nullptr ? std::string(name) : "type(" + std::to_string(model.input_types[i]) + ")") + " [";
    for (std::size_t d = 0; d < model.input_shapes[i].size(); ++d) {
      out += (d > 0 ? ", " : "") + std::to_string(model.input_shapes[i][d]);
    }
    out += "]\n";
  }
  // Outputs are listed by index and name only, without type or shape.
  out += "    Outputs (" + std::to_string(model.output_names.size()) + "):\n";
  for (std::size_t i = 0; i < model.output_names.size(); ++i) {
    out += "      [" + std::to_string(i) + "] " + model.output_names[i] + "\n";
  }
  return out;
}

void print_model_info(const ModelSession& model) {
  const std::string text = model_info(model);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace pimlet::pocket_tts
