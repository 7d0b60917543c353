#include "speech/engine/ort_api.h"

#include <gtest/gtest.h>

// ONNX Runtime 1.29 leaks one 14-byte allocation of its own for every process that makes an
// environment (a bare program with only Ort::Env shows it); the speech tests' leak checks stay on
// for everything else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace pimlet::pocket_tts {
namespace {

TEST(OrtApi, BindsVersion24AndOneEnvironment) {
  const OrtApi& api = ort_api();
  EXPECT_EQ(&api, OrtGetApiBase()->GetApi(kOrtApiVersion));
  EXPECT_EQ(&Ort::GetApi(), &api);
  EXPECT_EQ(&ort_environment(), &ort_environment());
  EXPECT_FALSE(Ort::GetVersionString().empty());
}

}  // namespace
}  // namespace pimlet::pocket_tts
