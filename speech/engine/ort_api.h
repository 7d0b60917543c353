#pragma once

// The engine's one way to the ONNX Runtime C++ wrappers: they are bound to API version 24, the
// oldest runtime the speech models were made for, rather than to the header's own version.
#ifndef ORT_API_MANUAL_INIT
#define ORT_API_MANUAL_INIT
#endif
#include <onnxruntime_cxx_api.h>

namespace pimlet::pocket_tts {

inline constexpr int kOrtApiVersion = 24;

// The C API table of version 24, bound to the C++ wrappers on the first call. Every entry point that
// touches Ort:: calls it first; throws Ort::Exception when the runtime cannot serve that version.
const OrtApi& ort_api();

// The process-wide environment (errors only, log id "pocket_tts"), made on first use and kept until
// the process exits.
Ort::Env& ort_environment();

}  // namespace pimlet::pocket_tts
