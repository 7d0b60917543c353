/*
 * Checks ModelSession against small fixture graphs: create_model_session reads each input's and
 * output's name, element type and shape once at load, run feeds inputs in the stored order and
 * returns the outputs, load failures surface as Ort::Exception, and print_model_info writes a
 * fixed-format listing to standard error. Models come from load_speech_model with one intra-op
 * thread.
 */
#include "speech/engine/model_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/engine/config.h"
#include "speech/engine/session_options.h"
#include "tests/speech/engine/ort_fixtures.h"

namespace pimlet::pocket_tts {
namespace {

TEST(ModelSession, ReadsNamesShapesAndTypesOnce) {
  const auto model = test::load_speech_model("stateful_plain", "flow_lm_main");
  EXPECT_EQ(model->label, "flow_lm_main");
  EXPECT_EQ(model->input_names,
            (std::vector<std::string>{"input", "state_a", "state_n", "state_flag", "state_dyn"}));
  EXPECT_EQ(model->input_types, (std::vector<std::int32_t>{1, 1, 7, 9, 1}));
  // A dynamic dimension is kept as -1.
  EXPECT_EQ(model->input_shapes[4], (std::vector<std::int64_t>{1, -1}));
  ASSERT_EQ(model->output_name_ptrs.size(), 5u);
  // output_name_ptrs holds C strings ready to pass to a run.
  EXPECT_STREQ(model->output_name_ptrs[1], "out_state_a");
  EXPECT_EQ(model->output_shapes[4], (std::vector<std::int64_t>{1, -1}));
}

TEST(ModelSession, RunsWithTheStoredNames) {
  const auto model = test::load_speech_model("stateless_mul");
  std::vector<float> a{1, 2, 3}, b{4, 5, 6};
  std::vector<Ort::Value> inputs;
  inputs.push_back(test::float_tensor(a, {3}));
  inputs.push_back(test::float_tensor(b, {3}));
  // Inputs are matched by position to the stored names; the graph multiplies them element-wise: 1
  // x 4, 2 x 5, 3 x 6.
  const auto out = model->run(inputs);
  ASSERT_EQ(out.size(), 1u);
  const float* y = out[0].GetTensorData<float>();
  EXPECT_EQ((std::vector<float>(y, y + 3)), (std::vector<float>{4, 10, 18}));
}

TEST(ModelSession, FailuresAreOrtExceptions) {
  test::SpeechTempDir dir;
  test::write_bytes(dir / "bad.onnx", "not a model");
  auto options = make_session_options(Config{}, 1, "x");
  // A missing file, bytes that are not a model and a folder all throw.
  for (const std::string& path : {dir / "missing.onnx", dir / "bad.onnx", dir.path().string()}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(create_model_session(ort_environment(), path, options, "x"), Ort::Exception);
  }
}

TEST(ModelSession, ListsItselfOnStandardError) {
  const std::string path = test::speech_model("listing_types").string();
  auto options = make_session_options(Config{}, 1, "listing_types");
  const auto model = create_model_session(ort_environment(), path, options, "");
  testing::internal::CaptureStderr();
  print_model_info(*model);
  // An element type the listing has no name for is printed as type(n); outputs list only their
  // names.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n  Model: " + path +
                "\n    Inputs (2):\n      [0] b : type(16) [2]\n      [1] h : float16 [1, -1]\n"
                "    Outputs (1):\n      [0] y\n");
}

}  // namespace
}  // namespace pimlet::pocket_tts
