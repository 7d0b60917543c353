#include "speech/engine/ort_api.h"

namespace pimlet::pocket_tts {

const OrtApi& ort_api() {
  static const OrtApi* const api = [] {
    const OrtApi* found = OrtGetApiBase()->GetApi(kOrtApiVersion);
    if (found == nullptr) throw Ort::Exception("ONNX Runtime does not serve API version 24", ORT_FAIL);
    Ort::InitApi(found);
    return found;
  }();
  return *api;
}

Ort::Env& ort_environment() {
  ort_api();
  // Never destroyed: sessions released by static destructors elsewhere must still find it.
  static Ort::Env* const env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "pocket_tts");
  return *env;
}

}  // namespace pimlet::pocket_tts
