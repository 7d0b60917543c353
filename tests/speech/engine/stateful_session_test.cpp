/*
 * Tests StatefulSession, which runs a model and keeps its state tensors in a StateSet with two
 * sets of values and a `current` index that each successful run flips, so state outputs come back
 * as the next run's inputs. The cases cover chaining, a failed run leaving the sets alone, reset
 * and clear, models without states, an input read from a caller's buffer, delta caches that
 * receive only their new rows, float16 rings grouped by name, and ring row copies with their error
 * messages. Every test loads a small model by name and checks the StateSet vectors directly.
 */
#include "speech/engine/stateful_session.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/engine/model_session.h"
#include "tests/speech/engine/ort_fixtures.h"

namespace pimlet::pocket_tts {
namespace {

// Copies every element of a float tensor into a vector so whole outputs can be compared with
// EXPECT_EQ; the tensor must hold floats.
std::vector<float> values_of(const Ort::Value& v) {
  const float* p = v.GetTensorData<float>();
  return {p, p + v.GetTensorTypeAndShapeInfo().GetElementCount()};
}

// Wraps `x` as a [1, 4] tensor, the one caller input that the "stateful_plain" model takes.
std::vector<Ort::Value> one_input(std::vector<float>& x) {
  std::vector<Ort::Value> inputs;
  inputs.push_back(test::float_tensor(x, {1, 4}));
  return inputs;
}

// State 3 is dynamic: it starts as [1, 0] and its shape follows the output on each run.
TEST(StatefulSession, RunsChainTheirStates) {
  auto model = test::load_speech_model("stateful_plain");
  StatefulSession runner(*model, false, false);
  StateSet& s = runner.states();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s.shapes[3], (std::vector<std::int64_t>{1, 0}));
  EXPECT_TRUE(s.dynamic[3]);

  std::vector<float> x{1, 2, 3, 4};
  auto inputs = one_input(x);
  // Only the caller's output is returned, and the set written by this run becomes current (0 to
  // 1).
  auto out = runner.run(inputs);
  ASSERT_EQ(out.size(), 1u);  // only "y": state outputs stay inside
  EXPECT_EQ(values_of(out[0]), x);
  EXPECT_EQ(s.current, 1);

  out = runner.run(inputs);
  // Worked values: state 0 held 1, 2, 3, 4 after the first run, and adding x gives 2, 4, 6, 8. The
  // second flip brings `current` back to 0.
  EXPECT_EQ(values_of(out[0]), (std::vector<float>{2, 4, 6, 8}));  // the first run's state came in
  EXPECT_EQ(s.current, 0);
  EXPECT_EQ(s.f32[0][0], (std::vector<float>{2, 4, 6, 8}));
  // State 1 counts runs. The two sets keep different bool values, so each run writes only the set
  // it flips to.
  EXPECT_EQ(s.i64[0][1], std::vector<std::int64_t>{2});
  EXPECT_EQ(s.bools[0][2], (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(s.bools[1][2], (std::vector<std::uint8_t>{0, 0}));
  // Each run appends the four inputs, so the length goes 0, 4, 8.
  EXPECT_EQ(s.shapes[3], (std::vector<std::int64_t>{1, 8}));  // grown twice by the dynamic output
  EXPECT_EQ(s.f32[0][3], (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}));

  // A run that fails leaves the current set where it was.
  std::vector<float> wrong{1, 2, 3};
  std::vector<Ort::Value> bad;
  bad.push_back(test::float_tensor(wrong, {1, 3}));
  // A [1, 3] input is refused by the runtime, so `current` stays 0. The next run continues from
  // the last good state, giving the third sum, 3, 6, 9, 12.
  EXPECT_THROW(runner.run(bad), Ort::Exception);
  EXPECT_EQ(s.current, 0);
  out = runner.run(inputs);
  EXPECT_EQ(values_of(out[0]), (std::vector<float>{3, 6, 9, 12}));

  // reset: zeros, bools true, dynamic states empty again; clear does the same in place.
  for (const bool use_reset : {true, false}) {
    SCOPED_TRACE(use_reset ? "reset" : "clear");
    runner.run(inputs);
    if (use_reset) {
      s.reset(*model, false);
    } else {
      s.clear();
    }
    EXPECT_EQ(s.current, 0);
    // Both sets are checked, because the next run reads from whichever set is current.
    for (int set = 0; set < 2; ++set) {
      EXPECT_EQ(s.f32[set][0], std::vector<float>(4, 0.0f));
      EXPECT_EQ(s.i64[set][1], std::vector<std::int64_t>{0});
      EXPECT_EQ(s.bools[set][2], (std::vector<std::uint8_t>{1, 1}));
      EXPECT_TRUE(s.f32[set][3].empty());
    }
  }
}

// With no states, the session passes just the two caller tensors and returns the product.
TEST(StatefulSession, ModelsWithoutStatesBindOnlyTheCallersValues) {
  auto model = test::load_speech_model("stateless_mul");
  StatefulSession runner(*model, true, true);
  EXPECT_EQ(runner.states().size(), 0u);
  std::vector<float> a{1, 2, 3}, b{2, 2, 2};
  std::vector<Ort::Value> inputs;
  inputs.push_back(test::float_tensor(a, {3}));
  inputs.push_back(test::float_tensor(b, {3}));
  const auto out = runner.run(inputs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(values_of(out[0]), (std::vector<float>{2, 4, 6}));
}

// bind_external_input stores a pointer that is read on each run. Changing `shift` between runs
// changes the result without binding again.
TEST(StatefulSession, SteeringInputIsReadInPlace) {
  auto model = test::load_speech_model("stateful_soura");
  StatefulSession runner(*model, false, false);
  std::vector<float> shift(1024, 0.0f), x{1.0f};
  runner.bind_external_input(shift.data());
  std::vector<Ort::Value> inputs;
  inputs.push_back(test::float_tensor(x, {1}));
  EXPECT_EQ(values_of(runner.run(inputs)[0]), std::vector<float>{1.0f});
  shift[0] = 2.0f;
  shift[1023] = 0.5f;
  // Trace: 1 + shift[0] + shift[1023] = 1 + 2 + 0.5 = 3.5. State 0 keeps the 2.0 that was read.
  EXPECT_EQ(values_of(runner.run(inputs)[0]), std::vector<float>{3.5f});
  EXPECT_EQ(runner.states().f32[0][0], std::vector<float>{2.0f});
}

// new_kv [2, 1, n, 4, 8] and new_kv2 [2, 1, 4, m, 8] with every value naming its run and row.
struct DeltaInputs {
  // Each element is run * 1000 + its row. A kv row is 4 * 8 = 32 values on axis 2, and a kv2 row
  // is 8 values on axis 3. For example, with run 2 and n = 2, kv element 40 is 2000 + 40 / 32 % 2
  // = 2001.
  std::vector<float> kv, kv2;
  std::vector<Ort::Value> values;
  DeltaInputs(std::int64_t n, std::int64_t m, float run) {
    kv.resize(static_cast<std::size_t>(2 * n * 32));
    kv2.resize(static_cast<std::size_t>(2 * 4 * m * 8));
    for (std::size_t i = 0; i < kv.size(); ++i) kv[i] = run * 1000 + static_cast<float>(i / 32 % n);
    for (std::size_t i = 0; i < kv2.size(); ++i) kv2[i] = run * 1000 + static_cast<float>(i / 8 % m);
    values.push_back(test::float_tensor(kv, {2, 1, n, 4, 8}));
    values.push_back(test::float_tensor(kv2, {2, 1, 4, m, 8}));
  }
};

TEST(StatefulSession, DeltaCachesGetOnlyTheirNewRows) {
  auto model = test::load_speech_model("stateful_delta");
  {
    StatefulSession plain(*model, false, false);
    // With the first flag false, no state is treated as a delta cache.
    EXPECT_EQ(plain.delta_bits(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
    EXPECT_FALSE(plain.states().single[2]);
  }
  StatefulSession runner(*model, true, false);
  // With the flag set, states 0 and 2 are delta caches. step_states gives each of them the int64
  // state that holds its row count (1 and 4), and -1 for every other state.
  EXPECT_EQ(runner.delta_bits(), (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  EXPECT_EQ(runner.step_states(), (std::vector<std::int64_t>{1, -1, 4, -1, -1}));
  EXPECT_TRUE(runner.is_delta_output(2, 2));
  EXPECT_FALSE(runner.is_delta_output(2, 3));  // on axis 3 the output equals the cache
  EXPECT_FALSE(runner.is_delta_output(1, 2));  // an int64 state has no float output

  // The first run adds 3 rows to kv and 2 rows to kv2; the second adds 2 rows and 1 row.
  DeltaInputs first(3, 2, 1.0f), second(2, 1, 2.0f);
  runner.run(first.values);
  runner.run(second.values);
  const StateSet& s = runner.states();
  // The step states add up the new rows: 3 + 2 = 5 for kv and 2 + 1 = 3 for kv2.
  EXPECT_EQ(s.i64[s.current][4], std::vector<std::int64_t>{5});
  EXPECT_EQ(s.i64[s.current][1], std::vector<std::int64_t>{3});
  const auto& kv = s.f32[0][2];  // [2, 1, 1000, 4, 8]
  // Rows 0 to 2 come from run 1 and rows 3 to 4 from run 2; row 5 stays zero. The second check
  // reads the leading axis's second block, which starts 1000 rows later.
  for (const auto& [row, value] : std::vector<std::pair<int, float>>{{0, 1000}, {2, 1002}, {3, 2000}, {4, 2001}, {5, 0}}) {
    EXPECT_EQ(kv[static_cast<std::size_t>(row) * 32], value) << "row " << row;
    EXPECT_EQ(kv[(1000 + static_cast<std::size_t>(row)) * 32 + 31], value) << "second block, row " << row;
  }
  const auto& kv2 = s.f32[0][0];  // [2, 1, 4, 1000, 8]: rows on the fourth axis
  // Index (3 * 1000 + r) * 8 is head 3, row r, of block 0. Rows 0 and 1 come from run 1, row 2
  // from run 2, and row 3 is still empty.
  EXPECT_EQ(kv2[(3 * 1000 + 1) * 8], 1001.0f);
  EXPECT_EQ(kv2[(3 * 1000 + 2) * 8], 2000.0f);
  EXPECT_EQ(kv2[(3 * 1000 + 3) * 8], 0.0f);
}

TEST(StatefulSession, Float16RingsGroupIntoKeyValuePositionTriples) {
  auto model = test::load_speech_model("stateful_f16");
  StatefulSession runner(*model, false, false);
  const auto& u = runner.cache_updates();
  ASSERT_EQ(u.size(), 4u);
  // Outputs: y, then each state's "out_state_" in state order.
  const std::vector<std::vector<std::size_t>> expected = {{1, 0, 2}, {2, 1, 2}, {4, 3, 5}, {5, 4, 5}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((std::vector<std::size_t>{u[i].output_index, u[i].state_index, u[i].position_index}), expected[i]);
    EXPECT_EQ(u[i].row_size, 8u);
    EXPECT_EQ(u[i].capacity, 1000u);
  }
  // The model writes its rings in place: nothing to copy, the positions move on.
  runner.states().f16[0][0][5] = 0x3c00;
  std::vector<float> x{1.0f};
  std::vector<Ort::Value> inputs;
  inputs.push_back(test::float_tensor(x, {1}));
  runner.run(inputs);
  runner.run(inputs);
  EXPECT_EQ(runner.states().i64[0][2], std::vector<std::int64_t>{2});
  EXPECT_EQ(runner.states().f16[0][0][5], 0x3c00);
}

TEST(StatefulSession, OutputNamesPairByPrefixOfTenCharacters) {
  auto model = test::load_speech_model("pairing_names");
  StatefulSession runner(*model, false, false);
  const auto& u = runner.cache_updates();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].output_index, 1u);  // "out_state_" belongs to state 0
  EXPECT_EQ(u[1].output_index, 0u);  // "out_state" is not a state output: state 1 falls back to output 0
  // A float16 model that cannot be paired makes the constructor throw.
  EXPECT_THROW(
      {
        auto lonely = test::load_speech_model("f16_lonely");
        StatefulSession refused(*lonely, false, false);
      },
      std::runtime_error);
}

// Rings without state outputs take their rows from output 0 ("rows", [R, 2, 4]); the position state
// is not written by the model, so each case sets both of its values.
TEST(StatefulSession, RingRowsAreCopiedWithChecks) {
  struct Case {
    const char* what;
    const char* model;
    std::int64_t before, after, rows;
    std::string error;  // empty: the copy works
  };
  const std::vector<Case> cases = {
      {"wraps from 999 to 0", "f16_unpaired", 999, 1002, 1000, ""},
      {"no new rows", "f16_unpaired", 7, 7, 1000, ""},
      {"output not float16", "f16_unpaired_f32out", 0, 1, 1000, "Float16 cache output is not float16"},
      {"output without the rows", "f16_unpaired", 10, 12, 11, "Float16 cache output is too small"},
      {"step going back", "f16_unpaired", 5, 2, 1000, "Float16 cache step range is invalid"},
      {"more steps than the ring", "f16_unpaired", 0, 1001, 1000, "Float16 cache step range is invalid"},
      {"position ordinal 0 is a float state", "f16_no_position", 0, 1, 1000, "Float16 cache step state is not int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = test::load_speech_model(c.model);
    StatefulSession runner(*model, false, false);
    StateSet& s = runner.states();
    // The key ring is state 0 when its type code is 10, otherwise state 1, and the value ring
    // comes next. The position values are set only in the first layout.
    const std::size_t key = s.types[0] == 10 ? 0 : 1, value = key + 1;
    if (key == 0) {
      // The model does not write the position state, so set 0 holds the start and set 1 holds the
      // end of the rows to copy.
      s.i64[0][2] = {c.before};
      s.i64[1][2] = {c.after};
    }
    // Output row i holds i + 1 in each of its 8 values, so a non-zero ring row shows that a copy
    // reached it.
    std::vector<float> fill(static_cast<std::size_t>(c.rows * 8));
    for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<float>(i / 8 + 1);
    std::vector<Ort::Value> inputs;
    inputs.push_back(test::float_tensor(fill, {c.rows, 2, 4}));
    if (!c.error.empty()) {
      try {
        runner.run(inputs);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // A refused copy leaves `current` unchanged.
      EXPECT_EQ(s.current, 0);
      continue;
    }
    runner.run(inputs);
    EXPECT_EQ(s.current, 1);
    std::vector<std::size_t> written;
    // In the wrap case, positions 999 to 1001 taken modulo 1000 give ring rows 999, 0 and 1, each
    // copied from the output row of the same index. Key and value rows stay equal whether or not
    // they were written.
    for (std::size_t row = 0; row < 1000; ++row) {
      if (s.f16[0][key][row * 8] != 0) written.push_back(row);
      EXPECT_EQ(s.f16[0][key][row * 8 + 7], s.f16[0][value][row * 8 + 7]);
    }
    EXPECT_EQ(written, c.before == c.after ? std::vector<std::size_t>{} : (std::vector<std::size_t>{0, 1, 999}));
    if (!written.empty()) {
      EXPECT_EQ(s.f16[0][key][999 * 8], 0x63d0);  // 1000 in float16
    }
  }
}

}  // namespace
}  // namespace pimlet::pocket_tts
