/*
 * Tests StateSet on the stateful_delta model. write_delta places the rows of a delta KV output
 * into a cache used as a ring of capacity 1000 and rejects outputs that do not fit, with exact
 * messages. snapshot keeps only the filled rows, and both restore and serialize-then-load bring
 * them back. load refuses malformed blobs without touching the target. The fixture reloads the
 * model and resets the states before each test, and fills tensors with values that encode their
 * own row, so positions can be read back.
 */
#include "speech/engine/state_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/engine/model_session.h"
#include "speech/engine/stateful_session.h"
#include "tests/speech/engine/ort_fixtures.h"

namespace pimlet::pocket_tts {
namespace {

// The delta model's state set: kv2 [2,1,4,1000,8], step2, kv [2,1,1000,4,8], x [1], step.
class DeltaStates : public testing::Test {
 protected:
  void SetUp() override {
    model_ = test::load_speech_model("stateful_delta");
    states_.reset(*model_, true);
  }
  // Cache kv with every float naming its block and row.
  void fill_kv() {
    // A kv row holds 4 x 8 = 32 floats, so i / 32 is block x 1000 + row and each float equals that
    // plus 1; for example, block 1, row 999 holds 2000.
    auto& kv = states_.f32[0][2];
    for (std::size_t i = 0; i < kv.size(); ++i) kv[i] = static_cast<float>(i / 32 + 1);
  }
  Ort::Value rows_value(std::vector<float>& data, std::int64_t n, std::int64_t rows_axis = 2) {
    // The output has n rows on rows_axis, and with the default axis 2 every float is its row index
    // plus 1, so row k holds k + 1.
    std::vector<std::int64_t> shape{2, 1, 4, 4, 8};
    shape[static_cast<std::size_t>(rows_axis)] = n;
    data.assign(static_cast<std::size_t>(2 * 4 * n * 8), 0.0f);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i / 32 % n + 1);
    return test::float_tensor(data, shape);
  }
  std::unique_ptr<ModelSession> model_;
  StateSet states_;
};

// Five rows for steps 998 to 1003 land on rows 998, 999, 0, 1 and 2, taking values 1 to 5. The
// second outer block repeats this, so its row 999 holds 2.
TEST_F(DeltaStates, WriteDeltaWrapsRoundTheRing) {
  std::vector<float> data;
  const Ort::Value value = rows_value(data, 5);
  // State index 2 is kv, whose capacity axis is axis 2.
  states_.write_delta(2, 998, 1003, value);
  const auto& kv = states_.f32[0][2];
  std::vector<int> written;
  for (int row = 0; row < 1000; ++row) {
    if (kv[static_cast<std::size_t>(row) * 32] != 0.0f) written.push_back(row);
  }
  EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 998, 999}));
  EXPECT_EQ(kv[998 * 32], 1.0f);
  EXPECT_EQ(kv[2 * 32], 5.0f);
  EXPECT_EQ(kv[(1000 + 999) * 32 + 31], 2.0f);  // second outer block
}

// Each case breaks one rule: a float32 output, rank 5 with leading extent 2, a cache whose shape
// matches apart from one axis of 1000, after greater than before, a row count equal to after minus
// before, and fit within the capacity. INT64_MIN to INT64_MAX must fail even though the difference
// overflows.
TEST_F(DeltaStates, WriteDeltaRefusesCraftedStatesAndOutputs) {
  struct Case {
    const char* what;
    std::size_t state;
    std::vector<std::int64_t> full;  // empty: as the model declares
    std::vector<std::int64_t> out_shape;
    std::int64_t before, after;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"int64 state", 1, {}, {2, 1, 1, 4, 8}, 0, 1, "Delta KV output is not float32"},
      {"output of rank 4", 2, {}, {2, 1, 1, 32}, 0, 1, "Unexpected delta KV output shape"},
      {"output leading 3", 2, {}, {3, 1, 1, 4, 8}, 0, 1, "Unexpected delta KV output shape"},
      {"cache leading 1", 2, {1, 1, 1000, 4, 8}, {2, 1, 1, 4, 8}, 0, 1, "Delta KV output does not match full cache shape"},
      {"no axis of 1000", 2, {2, 1, 999, 4, 8}, {2, 1, 1, 4, 8}, 0, 1, "Delta KV cache capacity axis not found"},
      {"after equal to before", 2, {}, {2, 1, 1, 4, 8}, 4, 4, "Delta KV step range is invalid"},
      {"rows not the steps", 2, {}, {2, 1, 2, 4, 8}, 4, 5, "Delta KV step range is invalid"},
      {"beyond the capacity", 2, {}, {2, 1, 1001, 4, 8}, 0, 1001, "Delta KV step range is invalid"},
      {"wrapping step values", 2, {}, {2, 1, 1, 4, 8}, INT64_MIN, INT64_MAX, "Delta KV step range is invalid"},
      {"other axis differs", 2, {}, {2, 1, 1, 3, 8}, 0, 1, "Delta KV output does not match full cache shape"},
      {"last axis differs", 2, {}, {2, 1, 1, 4, 9}, 0, 1, "Delta KV output does not match full cache shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    states_.reset(*model_, true);
    // Replacing the declared full shape lets a case test the cache-side checks without another
    // model.
    if (!c.full.empty()) states_.full_shapes[c.state] = c.full;
    std::size_t count = 1;
    for (const auto d : c.out_shape) count *= static_cast<std::size_t>(d);
    std::vector<float> data(count, 1.0f);
    const Ort::Value value = test::float_tensor(data, c.out_shape);
    try {
      states_.write_delta(c.state, c.before, c.after, value);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A float32 state given an int64 output is refused too, before any row is read.
  std::vector<std::int64_t> ints(64, 1);
  EXPECT_THROW(states_.write_delta(2, 0, 1, test::int64_tensor(ints, {2, 1, 1, 4, 8})), std::runtime_error);
}

// A step of 200 stores 200 rows, while 0, 1000 and 1001 each store all 1000. kv2 keeps the 7 rows
// named by its own step. Rows past the stored ones must keep the target's earlier value of -1.
TEST_F(DeltaStates, SnapshotsKeepTheFilledRowsOfARing) {
  struct Case {
    std::int64_t step;
    std::int64_t stored_rows;
  };
  for (const auto& c : std::vector<Case>{{200, 200}, {0, 1000}, {1001, 1000}, {1000, 1000}}) {
    SCOPED_TRACE(c.step);
    states_.reset(*model_, true);
    fill_kv();
    // By the fixture's state order, i64 index 4 is step, index 1 is step2 and f32 index 3 is x.
    states_.i64[0][4] = {c.step};
    states_.i64[0][1] = {7};  // kv2's step: 7 rows on its fourth axis
    states_.f32[0][3] = {42.0f};
    const VoiceSnapshot snap = states_.snapshot();
    EXPECT_EQ(snap.shapes[2], (std::vector<std::int64_t>{2, 1, c.stored_rows, 4, 8}));
    EXPECT_EQ(snap.shapes[0], (std::vector<std::int64_t>{2, 1, 4, 7, 8}));
    // The offsets are cumulative, so this difference is kv's stored floats, 2 blocks x rows x 32;
    // for step 200 that is 12,800.
    EXPECT_EQ(snap.f32_offsets[3] - snap.f32_offsets[2], static_cast<std::size_t>(2 * c.stored_rows * 32));

    StateSet restored;
    restored.reset(*model_, true);
    restored.f32[0][2].assign(restored.f32[0][2].size(), -1.0f);  // rows beyond the stored ones keep this
    restored.restore(snap);
    StateSet loaded;
    loaded.reset(*model_, true);
    loaded.f32[0][2].assign(loaded.f32[0][2].size(), -1.0f);
    ASSERT_TRUE(loaded.load(states_.serialize(snap)));
    for (const StateSet* s : {&restored, &loaded}) {
      const auto& kv = s->f32[0][2];
      EXPECT_EQ(kv[0], 1.0f);
      EXPECT_EQ(kv[static_cast<std::size_t>(c.stored_rows - 1) * 32], static_cast<float>(c.stored_rows));
      // fill_kv stored 1000 + r + 1 at block 1, row r, so the last stored row, r = rows - 1, holds
      // 1000 + rows.
      EXPECT_EQ(kv[(1000 + static_cast<std::size_t>(c.stored_rows) - 1) * 32 + 5],
                static_cast<float>(1000 + c.stored_rows));
      if (c.stored_rows < 1000) {
        EXPECT_EQ(kv[static_cast<std::size_t>(c.stored_rows) * 32], -1.0f);
      }
      EXPECT_EQ(s->i64[0][4], std::vector<std::int64_t>{c.step});
      EXPECT_EQ(s->f32[0][3], std::vector<float>{42.0f});
      EXPECT_EQ(s->shapes, s->full_shapes);
    }
    EXPECT_EQ(restored.f32[0], loaded.f32[0]);
    EXPECT_EQ(restored.f32[1], loaded.f32[1]);
    EXPECT_EQ(restored.i64[0], loaded.i64[0]);
  }
}

// Every refused blob must leave both the tensors and current as they were. The good blob then
// loads, and row 2 of kv holds 3, the last of the 3 stored rows.
TEST_F(DeltaStates, LoadRefusesBlobsThatDoNotFitAndChangesNothing) {
  fill_kv();
  states_.i64[0][4] = {3};
  const auto blob = states_.serialize(states_.snapshot());

  // A blob of another model.
  auto other_model = test::load_speech_model("stateful_plain");
  StateSet other;
  other.reset(*other_model, false);
  const auto other_blob = other.serialize(other.snapshot());

  // Returns a copy of the good blob with n bytes replaced at offset at.
  auto patched = [&](std::size_t at, const void* bytes, std::size_t n) {
    auto copy = blob;
    std::memcpy(copy.data() + at, bytes, n);
    return copy;
  };
  // Record 0 (kv2, rank 5) starts at 8: rank, 5 dims, type at 52, byte count at 56.
  const std::int32_t two = 2, rank4 = 4, int64_type = 7;
  const std::int64_t bigger = 1001, huge_bytes = INT64_MAX;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bad = {
      {"other model", other_blob},
      {"current set 2", patched(0, &two, 4)},
      {"rank 4", patched(8, &rank4, 4)},
      {"extent above the full one", patched(12 + 3 * 8, &bigger, 8)},
      {"wrong element type", patched(52, &int64_type, 4)},
      {"byte count beyond the blob", patched(56, &huge_bytes, 8)},
  };
  auto trailing = blob;
  trailing.push_back(0);
  bad.emplace_back("trailing byte", trailing);
  // The step of 1 + cut / 3 tries every early header byte and thins out further in, which keeps
  // the case count small on a large blob.
  for (std::size_t cut = 0; cut < blob.size(); cut += 1 + cut / 3) {
    bad.emplace_back("cut at " + std::to_string(cut), std::vector<std::uint8_t>(blob.begin(), blob.begin() + cut));
  }
  StateSet target;
  target.reset(*model_, true);
  target.f32[0][3] = {9.0f};
  const auto before = target.f32[0];
  for (const auto& [what, bytes] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(target.load(bytes));
    EXPECT_EQ(target.f32[0], before);
    EXPECT_EQ(target.current, 0);
  }
  EXPECT_TRUE(target.load(blob));
  EXPECT_EQ(target.f32[0][2][2 * 32], 3.0f);
}

}  // namespace
}  // namespace pimlet::pocket_tts
