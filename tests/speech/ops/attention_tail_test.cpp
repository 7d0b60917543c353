/*
 * Checks the AttentionTail operator, loaded from a test model, against a double-precision softmax
 * attention. In that reference each query attends over P cached keys and values taken from a state
 * tensor, followed by Q new ones. TailCase owns random inputs for one call and computes the
 * reference. The tests cover several mask ranks, exact error messages for bad shapes (after each
 * of which the node must still answer correctly), and NaN for a fully masked row. Child runs of
 * this binary under PIMLET_POCKET_ATTN and PIMLET_POCKET_SIMD report output hashes and parallel
 * call counts for the parent to compare.
 */
#include "speech/ops/attention_tail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "speech/engine/engine_settings.h"
#include "tests/speech/ops/op_fixtures.h"
#include "tests/support/bit_compare.h"
#include "tests/support/subprocess.h"

namespace pimlet::pocket_tts {
namespace {

// One AttentionTail call's inputs, owned.
struct TailCase {
  // Extents of the tensors built by inputs(). P is also the offset value and the number of state
  // rows the reference treats as cached, so each query sees T = P + Q keys.
  std::int64_t H, Q, D, C, P;
  std::vector<std::int64_t> mask_shape;  // empty: [1, T]
  std::vector<float> q, state, new_k, new_v, mask;
  std::vector<std::int64_t> offset;
  std::vector<float> scale{0.35f};

  TailCase(std::int64_t h, std::int64_t qn, std::int64_t d, std::int64_t c, std::int64_t p,
           std::vector<std::int64_t> mshape = {}, std::uint32_t seed = 1)
      : H(h), Q(qn), D(d), C(c), P(p), mask_shape(std::move(mshape)), offset{p} {
    if (mask_shape.empty()) mask_shape = {1, P + Q};
    q = test::random_values(static_cast<std::size_t>(H * Q * D), seed);
    // The state holds keys in its first C*H*D floats and values in the next C*H*D, matching the
    // reference's reads at offset 0 and at C * HD.
    state = test::random_values(static_cast<std::size_t>(2 * C * H * D), seed + 1);
    new_k = test::random_values(static_cast<std::size_t>(Q * H * D), seed + 2);
    new_v = test::random_values(static_cast<std::size_t>(Q * H * D), seed + 3);
    mask = test::random_values(test::count_of(mask_shape), seed + 4, -2.0f, 0.0f);
  }
  // The input order is fixed because the bad-shape cases replace entries by index: 0 is q, 1 the
  // state, 3 the new values and 6 the mask.
  std::vector<Ort::Value> inputs() {
    std::vector<Ort::Value> v;
    v.push_back(test::float_tensor(q, {1, H, Q, D}));
    v.push_back(test::float_tensor(state, {2, 1, C, H, D}));
    v.push_back(test::float_tensor(new_k, {1, 1, Q, H, D}));
    v.push_back(test::float_tensor(new_v, {1, 1, Q, H, D}));
    v.push_back(test::int64_tensor(offset, {1}));
    v.push_back(test::float_tensor(scale, {1}));
    v.push_back(test::float_tensor(mask, mask_shape));
    return v;
  }
  // The mask value for query i, head h, key position j, chosen as the operator chooses rows.
  double mask_at(std::int64_t i, std::int64_t h, std::int64_t j) const {
    // Rank 1 always reads row 0. Rank 2 reads row i unless its first extent is 1. Rank 4 [1, Hm,
    // Qm, L] reads row h*Qm + i, dropping any term whose extent is 1. For {1, 3, 2, 6}, head 2 and
    // query 1 read row 5, element 5 * 6 + j.
    const std::int64_t L = mask_shape.back();
    std::int64_t row = 0;
    if (mask_shape.size() == 2) row = mask_shape[0] == 1 ? 0 : i;
    if (mask_shape.size() == 4) row = (mask_shape[1] == 1 ? 0 : h * mask_shape[2]) + (mask_shape[2] == 1 ? 0 : i);
    return mask[static_cast<std::size_t>(row * L + j)];
  }
  // For each head and query, the scores over T keys are dot * scale + mask, shifted by their
  // maximum before exp and normalised by their sum. The weighted values land in an output laid out
  // [Q, H * D], with head h at columns h * D.
  std::vector<double> reference() const {
    const std::int64_t T = P + Q, HD = H * D;
    std::vector<double> out(static_cast<std::size_t>(Q * HD));
    for (std::int64_t h = 0; h < H; ++h) {
      for (std::int64_t i = 0; i < Q; ++i) {
        std::vector<double> s(static_cast<std::size_t>(T));
        auto key = [&](std::int64_t j) {
          // Key j below P comes from the state, laid out [C, H, D]; later keys come from new_k row
          // j - P.
          return j < P ? &state[static_cast<std::size_t>((j * H + h) * D)] : &new_k[static_cast<std::size_t>(((j - P) * H + h) * D)];
        };
        auto value = [&](std::int64_t j) {
          return j < P ? &state[static_cast<std::size_t>(C * HD + (j * H + h) * D)]
                       : &new_v[static_cast<std::size_t>(((j - P) * H + h) * D)];
        };
        // If every score is -infinity, m stays -infinity and x - m is NaN. The all-minus-infinity
        // test expects that same NaN from the operator.
        double m = -INFINITY;
        for (std::int64_t j = 0; j < T; ++j) {
          double dot = 0;
          for (std::int64_t d = 0; d < D; ++d) dot += double{q[static_cast<std::size_t>((h * Q + i) * D + d)]} * key(j)[d];
          s[static_cast<std::size_t>(j)] = dot * scale[0] + mask_at(i, h, j);
          m = std::max(m, s[static_cast<std::size_t>(j)]);
        }
        double sum = 0;
        for (auto& x : s) sum += (x = std::exp(x - m));
        for (std::int64_t d = 0; d < D; ++d) {
          double acc = 0;
          for (std::int64_t j = 0; j < T; ++j) acc += s[static_cast<std::size_t>(j)] / sum * value(j)[d];
          out[static_cast<std::size_t>(i * HD + h * D + d)] = acc;
        }
      }
    }
    return out;
  }
};

// Scores of different builds may differ in their last bits; 1e-5 absolute plus 1e-5 relative.
void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t e = 0; e < got.size(); ++e) {
    EXPECT_NEAR(got[e], want[e], 1e-5 + 1e-5 * std::fabs(want[e])) << "element " << e;
  }
}

TEST(AttentionTail, MatchesTheReference) {
  auto model = test::load_op_model("op_attention_tail");
  struct Shape {
    const char* what;
    std::int64_t H, Q, D, C, P;
    std::vector<std::int64_t> mask;
  };
  // P = 0 reads only new keys, and P = C = 10 shows that an offset equal to C is accepted. Each
  // mask's last extent is P + Q, as in 19 = 17 + 2.
  const std::vector<Shape> shapes = {
      {"no cache yet", 2, 3, 8, 10, 0, {}},
      {"full cache", 2, 3, 8, 10, 10, {}},
      {"one query, rank-1 mask", 3, 1, 16, 12, 5, {6}},
      {"rank-2 mask per query", 2, 4, 5, 9, 3, {4, 7}},
      {"rank-4 mask per head and query", 3, 2, 24, 6, 4, {1, 3, 2, 6}},
      {"rank-4 mask shared by heads", 4, 2, 64, 30, 17, {1, 1, 2, 19}},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.what);
    TailCase c(s.H, s.Q, s.D, s.C, s.P, s.mask);
    const auto out = model->run(c.inputs());
    EXPECT_EQ(out[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{1, s.Q, s.H * s.D}));
    expect_close(test::output_values(out[0]), c.reference());
  }
}

TEST(AttentionTail, RefusesBadShapesAndStaysUsable) {
  auto model = test::load_op_model("op_attention_tail");
  struct Bad {
    const char* what;
    std::function<void(TailCase&, std::vector<Ort::Value>&)> spoil;
    std::string message;
  };
  // six has 1*2*3*4*5*6 = 720 elements, enough for the rank-6 tensors. small holds only 4 floats,
  // far below Q*H*D.
  std::vector<float> six(720, 0.0f), small(4, 0.0f);
  const std::vector<Bad> cases = {
      {"offset C + 1", [](TailCase& c, auto& v) { c.offset[0] = c.C + 1; (void)v; }, "AttentionTail input shape mismatch"},
      {"offset -1", [](TailCase& c, auto& v) { c.offset[0] = -1; (void)v; }, "AttentionTail input shape mismatch"},
      {"q of rank 3", [](TailCase& c, auto& v) { v[0] = test::float_tensor(c.q, {c.H, c.Q, c.D}); },
       "AttentionTail expects q [1,H,Q,D], state [2,1,C,H,D], new K/V [1,1,Q,H,D]"},
      {"mask of rank 3", [](TailCase& c, auto& v) { v[6] = test::float_tensor(c.mask, {1, 1, c.P + c.Q}); },
       "AttentionTail unsupported mask shape"},
      {"mask shorter than T", [](TailCase& c, auto& v) { v[6] = test::float_tensor(c.mask, {1, c.P + c.Q - 1}); },
       "AttentionTail input shape mismatch"},
      {"rank-4 mask without every head", [&](TailCase& c, auto& v) {
         // This mask covers two heads while the case has H = 3 (TailCase(3, 2, 8, 6, 4) below).
         c.mask.assign(static_cast<std::size_t>(2 * c.Q * (c.P + c.Q)), 0.0f);
         v[6] = test::float_tensor(c.mask, {1, 2, c.Q, c.P + c.Q});
       }, "AttentionTail input shape mismatch"},
      {"new values too small", [&](TailCase&, auto& v) { v[3] = test::float_tensor(small, {4}); },
       "AttentionTail input shape mismatch"},
      {"state of another head count", [](TailCase& c, auto& v) { v[1] = test::float_tensor(c.state, {2, 1, c.C * c.H, 1, c.D}); },
       "AttentionTail input shape mismatch"},
      {"q of rank 6", [&](TailCase&, auto& v) { v[0] = test::float_tensor(six, {1, 2, 3, 4, 5, 6}); },
       "AttentionTail unsupported rank"},
      {"mask of rank 6, read before the other checks", [&](TailCase& c, auto& v) {
         // q is also of rank 3 here, yet the rank message is expected, so the ranks of the inputs
         // are checked before q's shape.
         v[0] = test::float_tensor(c.q, {c.H, c.Q, c.D});
         v[6] = test::float_tensor(six, {1, 2, 3, 4, 5, 6});
       }, "AttentionTail unsupported rank"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.what);
    // H 3, Q 2, D 8, C 6, P 4 give T = 6. The offsets 7 and -1 used above lie outside 0..C.
    TailCase c(3, 2, 8, 6, 4);
    auto inputs = c.inputs();
    bad.spoil(c, inputs);
    test::expect_run_error(*model, inputs, bad.message);
    // The node keeps working after a failed call.
    TailCase good(3, 2, 8, 6, 4, {}, 9);
    expect_close(test::output_values(model->run(good.inputs())[0]), good.reference());
  }
}

TEST(AttentionTail, AllMinusInfinityRowGivesNaN) {
  auto model = test::load_op_model("op_attention_tail");
  // The rank-2 mask [2, 4] gives query 0 its own row of T = 4 entries; its first 4 entries are
  // that row.
  TailCase c(2, 2, 8, 4, 2, {2, 4});
  for (std::size_t j = 0; j < 4; ++j) c.mask[j] = -std::numeric_limits<float>::infinity();  // query 0
  const auto out = test::output_values(model->run(c.inputs())[0]);
  // The output is [Q, H*D] = [2, 16], so elements 0..15 are query 0 over both heads and 16..31 are
  // query 1.
  for (std::size_t e = 0; e < 16; ++e) EXPECT_TRUE(std::isnan(out[e])) << e;
  for (std::size_t e = 16; e < 32; ++e) EXPECT_FALSE(std::isnan(out[e])) << e;
}

// In a child with the mode and level under test: one-query and block calls, their output bits and
// how many calls went to the intra-op threads.
TEST(AttentionTailChild, Report) {
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of AttentionTail tests";
  auto model = test::load_op_model("op_attention_tail");
  for (const std::int64_t Q : {1, 3}) {
    TailCase c(4, Q, 16, 20, 11, {}, 5);
    const auto out = test::output_values(model->run(c.inputs())[0]);
    const auto ref = c.reference();
    double worst = 0;
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t e = 0; e < out.size(); ++e) {
      // worst is the largest error as a multiple of expect_close's tolerance; within=1 means every
      // element stays inside it.
      worst = std::max(worst, std::fabs(out[e] - ref[e]) / (1e-5 + 1e-5 * std::fabs(ref[e])));
      // Each element's bits are folded in by XOR and multiply, so a change in any bit of any
      // element gives another hash.
      hash = (hash ^ test::bits(out[e])) * 1099511628211ull;
    }
    std::printf("Q%lld hash=%llx within=%d\n", static_cast<long long>(Q), static_cast<unsigned long long>(hash),
                worst <= 1.0 ? 1 : 0);
  }
  std::printf("parallel=%llu mode=%d\n", static_cast<unsigned long long>(attention_parallel_runs()), attention_mode());
}

TEST(AttentionTail, ModesGiveIdenticalOutputsAndSpreadOnlyBlocks) {
  struct Mode {
    const char* value;
    unsigned long long parallel;  // calls handed to the intra-op threads of the two above
  };
  for (const char* level : {"0", "1", "2"}) {
    std::string hashes;
    // Modes 0 and 1 expect no parallel calls, mode 2 one of the two calls (Q 1 and Q 3), and mode
    // 3 both.
    for (const Mode& m : {Mode{"0", 0}, Mode{"1", 0}, Mode{"2", 1}, Mode{"3", 2}}) {
      SCOPED_TRACE(std::string("level ") + level + " mode " + m.value);
      const auto child = test::run_self({"--gtest_filter=AttentionTailChild.Report"},
                                        {{"PIMLET_POCKET_ATTN", m.value}, {"PIMLET_POCKET_SIMD", level}});
      ASSERT_EQ(child.exit_code, 0) << child.output;
      EXPECT_NE(child.output.find("Q1 hash="), std::string::npos) << child.output;
      EXPECT_EQ(child.output.find("within=0"), std::string::npos) << child.output;
      EXPECT_NE(child.output.find("parallel=" + std::to_string(m.parallel) + " mode=" + m.value), std::string::npos)
          << child.output;
      const auto at = child.output.find("Q1 hash=");
      // The slice runs from 'Q1 hash=' to 'parallel=' and so covers both hash lines. hashes is
      // reset for each level, so bits are compared across modes within one level.
      const std::string line = child.output.substr(at, child.output.find("parallel=") - at);
      if (hashes.empty()) hashes = line;
      EXPECT_EQ(line, hashes);  // identical bits in every mode
    }
  }
}

}  // namespace
}  // namespace pimlet::pocket_tts
