/*
 * Checks three custom operators, each loaded from its own test model. One is a streaming
 * transposed convolution that takes frames, two tap sets, a bias and a carried state, and returns
 * samples plus a new state. The other two are a valid stride-1 convolution with and without ELU.
 * TransposeCase and AccelCase own random inputs and compute double-precision references, and the
 * transposed stream is also cut into calls whose outputs must match the single call bit for bit.
 * Bad shapes must raise exact messages, and child runs under each PIMLET_POCKET_SIMD level report
 * packings made, the weight cache and parallel task runs for the parent to check.
 */
#include "speech/ops/conv_operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "speech/engine/engine_settings.h"
#include "speech/ops/conv_kernels.h"
#include "tests/speech/ops/op_fixtures.h"
#include "tests/support/bit_compare.h"
#include "tests/support/subprocess.h"

namespace pimlet::pocket_tts {
namespace {

// A transposed convolution stream: x [C, T] frames, taps W1, W2 [S, C, O] and a bias.
struct TransposeCase {
  std::int64_t C, T, S, O;
  std::vector<float> x, w1, w2, bias;
  TransposeCase(std::int64_t c, std::int64_t t, std::int64_t s, std::int64_t o, std::uint32_t seed = 1)
      : C(c), T(t), S(s), O(o) {
    x = test::random_values(static_cast<std::size_t>(C * T), seed);
    w1 = test::random_values(static_cast<std::size_t>(S * C * O), seed + 1);
    w2 = test::random_values(static_cast<std::size_t>(S * C * O), seed + 2);
    bias = test::random_values(static_cast<std::size_t>(O), seed + 3);
  }
  // The full transposed convolution (kernel 2S, stride S) of all T frames, in double: O rows of (T+1)*S.
  std::vector<double> full() const {
    const std::int64_t L = (T + 1) * S;
    std::vector<double> z(static_cast<std::size_t>(O * L), 0.0);
    for (std::int64_t o = 0; o < O; ++o) {
      for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t s = 0; s < S; ++s) {
          double a = 0, b = 0;
          for (std::int64_t c = 0; c < C; ++c) {
            a += double{x[static_cast<std::size_t>(c * T + t)]} * w1[static_cast<std::size_t>((s * C + c) * O + o)];
            b += double{x[static_cast<std::size_t>(c * T + t)]} * w2[static_cast<std::size_t>((s * C + c) * O + o)];
          }
          // Frame t adds its W1 products at positions t*S..t*S+S-1 and its W2 products one stride
          // later. With T 5 and S 4 the row is 24 long, and frame 4's W2 part fills 20..23. No
          // bias is added here.
          z[static_cast<std::size_t>(o * L + t * S + s)] += a;
          z[static_cast<std::size_t>(o * L + (t + 1) * S + s)] += b;
        }
      }
    }
    return z;
  }
  // One call over frames [from, to) with the given state; returns y and sets `state` to the new one.
  std::vector<float> call(pocket_tts::ModelSession& model, std::int64_t from, std::int64_t to, std::vector<float>& state) {
    const std::int64_t n = to - from;
    // Copies columns from..to-1 of x [C, T] into a contiguous [C, n] block, the layout the x [1,
    // C, n] input takes.
    std::vector<float> chunk(static_cast<std::size_t>(C * n));
    for (std::int64_t c = 0; c < C; ++c) {
      for (std::int64_t t = 0; t < n; ++t) chunk[static_cast<std::size_t>(c * n + t)] = x[static_cast<std::size_t>(c * T + from + t)];
    }
    std::vector<Ort::Value> in;
    in.push_back(test::float_tensor(chunk, {1, C, n}));
    in.push_back(test::float_tensor(w1, {S, C, O}));
    in.push_back(test::float_tensor(w2, {S, C, O}));
    in.push_back(test::float_tensor(bias, {O}));
    in.push_back(test::float_tensor(state, {1, O, S}));
    const auto out = model.run(in);
    EXPECT_EQ(out[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{1, O, S * n}));
    // out[1] replaces the caller's state, so the next call continues from where this one stopped.
    state = test::output_values(out[1]);
    return test::output_values(out[0]);
  }
};

// A valid stride-1 convolution: x [Cin, Tin], w [K, Cout, Cin], bias [Cout].
struct AccelCase {
  std::int64_t Cin, Tin, K, Cout;
  std::vector<float> x, w, bias;
  AccelCase(std::int64_t ci, std::int64_t ti, std::int64_t k, std::int64_t co, std::uint32_t seed = 1)
      : Cin(ci), Tin(ti), K(k), Cout(co) {
    x = test::random_values(static_cast<std::size_t>(Cin * Tin), seed);
    w = test::random_values(static_cast<std::size_t>(K * Cout * Cin), seed + 1);
    bias = test::random_values(static_cast<std::size_t>(Cout), seed + 2);
  }
  // Valid convolution: K = Tin leaves one step.
  std::int64_t Tout() const { return Tin - K + 1; }
  std::vector<double> reference(bool with_elu) const {
    std::vector<double> y(static_cast<std::size_t>(Cout * Tout()));
    for (std::int64_t co = 0; co < Cout; ++co) {
      for (std::int64_t t = 0; t < Tout(); ++t) {
        double v = bias[static_cast<std::size_t>(co)];
        for (std::int64_t k = 0; k < K; ++k) {
          for (std::int64_t ci = 0; ci < Cin; ++ci) {
            // Weights are read as [K, Cout, Cin] and the input at column t + k, so there is no
            // padding.
            v += double{w[static_cast<std::size_t>((k * Cout + co) * Cin + ci)]} * x[static_cast<std::size_t>(ci * Tin + t + k)];
          }
        }
        // ELU with factor 1: values not above 0, NaN included, go through expm1, so 0 stays 0 and
        // NaN stays NaN.
        y[static_cast<std::size_t>(co * Tout() + t)] = with_elu && !(v > 0) ? std::expm1(v) : v;
      }
    }
    return y;
  }
  std::vector<Ort::Value> inputs() {
    std::vector<Ort::Value> in;
    in.push_back(test::float_tensor(x, {1, Cin, Tin}));
    in.push_back(test::float_tensor(w, {K, Cout, Cin}));
    in.push_back(test::float_tensor(bias, {Cout}));
    return in;
  }
};

// Float rounding over sums of up to a few thousand products of values below 1.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tolerance = 2e-4) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t e = 0; e < got.size(); ++e) {
    ASSERT_NEAR(got[e], want[e], tolerance * (1 + std::fabs(want[e]))) << "element " << e;
  }
}

// Checks of both operators against the references; run in-process and, per level, in children.
void check_transpose_stream(std::int64_t C, std::int64_t T, std::int64_t S, std::int64_t O,
                            const std::vector<std::int64_t>& cuts) {
  auto model = test::load_op_model("op_conv_transpose_overlap");
  TransposeCase c(C, T, S, O);
  const auto z = c.full();
  const std::int64_t L = (T + 1) * S;
  // Starting from a zero state, the first T*S samples must equal the full convolution plus bias.
  std::vector<float> state(static_cast<std::size_t>(O * S), 0.0f);
  const auto whole = c.call(*model, 0, T, state);
  std::vector<double> want(static_cast<std::size_t>(O * T * S));
  for (std::int64_t o = 0; o < O; ++o) {
    for (std::int64_t i = 0; i < T * S; ++i) {
      // Bias goes on each emitted sample but not on the tail, which the state carries into later
      // frames.
      want[static_cast<std::size_t>(o * T * S + i)] = z[static_cast<std::size_t>(o * L + i)] + c.bias[static_cast<std::size_t>(o)];
    }
  }
  expect_close(whole, want);
  std::vector<double> tail(static_cast<std::size_t>(O * S));
  for (std::int64_t o = 0; o < O; ++o) {
    for (std::int64_t s = 0; s < S; ++s) tail[static_cast<std::size_t>(o * S + s)] = z[static_cast<std::size_t>(o * L + T * S + s)];
  }
  // The new state must be the last S samples of each row, z[T*S..(T+1)*S), still without bias.
  expect_close(state, tail);
  // The same frames cut into calls, each state fed to the next: the same samples, bit for bit.
  std::vector<float> streamed(whole.size()), carried(static_cast<std::size_t>(O * S), 0.0f);
  std::int64_t from = 0;
  // Calls run cuts.size() + 1 times, the last one ending at T. Cuts {1, 17, 20} with T 37 give
  // [0,1), [1,17), [17,20) and [20,37).
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const std::int64_t to = k < cuts.size() ? cuts[k] : T;
    const auto y = c.call(*model, from, to, carried);
    for (std::int64_t o = 0; o < O; ++o) {
      for (std::int64_t i = 0; i < (to - from) * S; ++i) {
        // Each call's [O, n*S] output is placed in its row starting at from*S.
        streamed[static_cast<std::size_t>(o * T * S + from * S + i)] = y[static_cast<std::size_t>(o * (to - from) * S + i)];
      }
    }
    from = to;
  }
  // The checks are bitwise: cutting the stream must not change how any sample is summed.
  for (std::size_t e = 0; e < whole.size(); ++e) ASSERT_EQ(test::bits(streamed[e]), test::bits(whole[e])) << e;
  for (std::size_t e = 0; e < state.size(); ++e) ASSERT_EQ(test::bits(carried[e]), test::bits(state[e])) << e;
}

// Runs each case once without and once with ELU, on separate models, against the same reference.
void check_accel(std::int64_t Cin, std::int64_t Tin, std::int64_t K, std::int64_t Cout) {
  for (const bool with_elu : {false, true}) {
    auto model = test::load_op_model(with_elu ? "op_accel_conv_elu" : "op_accel_conv");
    AccelCase c(Cin, Tin, K, Cout);
    const auto out = model->run(c.inputs());
    EXPECT_EQ(out[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{1, Cout, c.Tout()}));
    expect_close(test::output_values(out[0]), c.reference(with_elu));
  }
}

struct Transposes {
  const char* what;
  std::int64_t C, T, S, O;
  std::vector<std::int64_t> cuts;
};
// The cuts fall at frames of interest: 47 and 49 straddle the 48-frame tile of C 1000. S 16 and S
// 17 reach the two paths that LevelsChooseThePaths tells apart.
const std::vector<Transposes> kTransposes = {
    {"one frame per call", 8, 5, 4, 6, {1, 2, 3, 4}},
    {"narrow blocks, uneven groups", 16, 37, 3, 7, {1, 17, 20}},
    {"one output channel", 5, 19, 2, 1, {9}},
    {"several time tiles (C 1000 gives 48 steps)", 1000, 100, 2, 3, {47, 49}},
    {"S 16 on the vector path", 12, 21, 16, 8, {10}},
    {"S 17 on the single-thread path", 12, 21, 17, 8, {10}},
};

struct Accels {
  const char* what;
  std::int64_t Cin, Tin, K, Cout;
};
// Cin 512 spreads over several tiles, and K 1 reduces each step to a product of w with one column.
const std::vector<Accels> kAccels = {
    {"K = Tin gives one step", 6, 5, 5, 3},   {"K = 1 is a matrix product", 9, 30, 1, 7},
    {"one output channel", 4, 40, 3, 1},      {"seven channels, odd steps", 13, 35, 4, 7},
    {"several tiles (Cin 512)", 512, 120, 2, 2},
};

TEST(ConvOperators, MatchTheReferences) {
  for (const auto& t : kTransposes) {
    SCOPED_TRACE(t.what);
    check_transpose_stream(t.C, t.T, t.S, t.O, t.cuts);
  }
  for (const auto& a : kAccels) {
    SCOPED_TRACE(a.what);
    check_accel(a.Cin, a.Tin, a.K, a.Cout);
  }
}

TEST(ConvOperators, TilesFitTheBudget) {
  // The expected steps are multiples of 16 from 16 to 1024. Channels times steps is 49152 for 64
  // and 512 channels, and 48000 for 100 and 1000.
  for (const auto& [channels, steps] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {64, 768}, {100, 480}, {512, 96}, {1000, 48}, {32, 1024}, {4096, 16}, {1, 1024}}) {
    EXPECT_EQ(tile_length(channels), steps) << channels;
  }
}

TEST(ConvOperators, EluMapsAsTheLibraryExp) {
  auto model = test::load_op_model("op_accel_conv_elu");
  auto plain = test::load_op_model("op_accel_conv");
  // K = 1, one input channel of weight 1, no bias: y = elu(x).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The inputs cover zero, negative zero, a large negative, -1, a positive, a tiny positive, NaN
  // and a tiny negative.
  std::vector<float> x{0.0f, -0.0f, -50.0f, -1.0f, 2.5f, 1e-30f, nan, -1e-8f}, w{1.0f}, bias{0.0f};
  std::vector<Ort::Value> in;
  in.push_back(test::float_tensor(x, {1, 1, 8}));
  in.push_back(test::float_tensor(w, {1, 1, 1}));
  in.push_back(test::float_tensor(bias, {1}));
  const auto y = test::output_values(model->run(in)[0]);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[2], -1.0f);
  // Negatives must equal the float expression std::exp(x) + (-1.0f) exactly. At -50 that sum
  // rounds to -1.0, as y[2] checks.
  EXPECT_EQ(y[3], std::exp(-1.0f) + (-1.0f));
  EXPECT_EQ(y[4], 2.5f);
  EXPECT_EQ(y[5], 1e-30f);
  EXPECT_TRUE(std::isnan(y[6]));
  EXPECT_EQ(y[7], std::exp(-1e-8f) + (-1.0f));
  // The plain operator passes the same negatives through unchanged.
  const auto unchanged = test::output_values(plain->run(in)[0]);
  EXPECT_EQ(unchanged[2], -50.0f);
  EXPECT_EQ(unchanged[3], -1.0f);
}

TEST(ConvOperators, RefuseBadShapesAndStayUsable) {
  std::vector<float> six(720, 0.0f);
  struct Bad {
    const char* what;
    const char* model;
    std::function<void(std::vector<Ort::Value>&, std::vector<float>&)> spoil;
    std::string message;
  };
  // This is the message for an input of the wrong rank, such as a rank-2 bias. Wrong extents at
  // the right rank give 'input shape mismatch' instead.
  const char* kExpects = "DecoderConvTransposeOverlap expects x [1,C,T], weights [S,C,O], bias [O], state [1,O,S]";
  const std::vector<Bad> cases = {
      {"x of two batches", "op_conv_transpose_overlap",
       [](auto& in, auto& buf) { buf.assign(2 * 4 * 3, 0.0f); in[0] = test::float_tensor(buf, {2, 4, 3}); },
       "DecoderConvTransposeOverlap input shape mismatch"},
      {"overlap taps of other extents", "op_conv_transpose_overlap",
       [](auto& in, auto& buf) { buf.assign(2 * 4 * 6, 0.0f); in[2] = test::float_tensor(buf, {2, 4, 6}); },
       "DecoderConvTransposeOverlap input shape mismatch"},
      {"bias of two dimensions", "op_conv_transpose_overlap",
       [](auto& in, auto& buf) { buf.assign(5, 0.0f); in[3] = test::float_tensor(buf, {1, 5}); }, kExpects},
      {"six-dimensional state", "op_conv_transpose_overlap",
       [&](auto& in, auto&) { in[4] = test::float_tensor(six, {1, 2, 3, 4, 5, 6}); },
       "DecoderConvTransposeOverlap unsupported rank"},
      {"K above Tin", "op_accel_conv",
       [](auto& in, auto& buf) { buf.assign(9 * 5 * 4, 0.0f); in[1] = test::float_tensor(buf, {9, 5, 4}); },
       "AccelConv input shape mismatch"},
      {"bias of Cout + 1", "op_accel_conv",
       [](auto& in, auto& buf) { buf.assign(6, 0.0f); in[2] = test::float_tensor(buf, {6}); }, "AccelConv input shape mismatch"},
      {"bias of two dimensions, ELU", "op_accel_conv_elu",
       [](auto& in, auto& buf) { buf.assign(5, 0.0f); in[2] = test::float_tensor(buf, {1, 5}); },
       "AccelConv expects x [1,Cin,Tin], w [K,Cout,Cin], bias [Cout]"},
      {"six-dimensional x, ELU", "op_accel_conv_elu",
       [&](auto& in, auto&) { in[0] = test::float_tensor(six, {1, 2, 3, 4, 5, 6}); }, "AccelConv unsupported rank"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.what);
    auto model = test::load_op_model(bad.model);
    const bool transpose = std::string(bad.model) == "op_conv_transpose_overlap";
    // Transpose inputs use C 4, T 3, S 2, O 5 and a zero state of O*S = 10 floats. Accel inputs
    // use Cin 4, Tin 8, K 3, Cout 5, so the 9 x 5 x 4 weight has K above Tin, and a 6-long bias is
    // Cout + 1.
    TransposeCase t(4, 3, 2, 5);
    AccelCase a(4, 8, 3, 5);
    std::vector<float> state(10, 0.0f), buffer;
    std::vector<Ort::Value> in;
    if (transpose) {
      in.push_back(test::float_tensor(t.x, {1, 4, 3}));
      in.push_back(test::float_tensor(t.w1, {2, 4, 5}));
      in.push_back(test::float_tensor(t.w2, {2, 4, 5}));
      in.push_back(test::float_tensor(t.bias, {5}));
      in.push_back(test::float_tensor(state, {1, 5, 2}));
    } else {
      in = a.inputs();
    }
    // Only the accel models record a good output first, to compare with a run after the failure.
    const auto good = transpose ? std::vector<float>{} : test::output_values(model->run(in)[0]);
    // spoil swaps one input, using buffer for the new tensor's floats.
    bad.spoil(in, buffer);
    test::expect_run_error(*model, in, bad.message);
    if (!transpose) {
      EXPECT_EQ(test::output_values(model->run(a.inputs())[0]), good);  // the node and its packing still serve
    }
  }
}

// In a child at one level: the reference cases, which path S 16 and S 17 take (packings made), the
// weight cache, and the parallel run against the same tasks run inline.
TEST(ConvOperatorsChild, Report) {
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of ConvOperators tests";
  for (const auto& t : kTransposes) check_transpose_stream(t.C, t.T, t.S, t.O, t.cuts);
  for (const auto& a : kAccels) check_accel(a.Cin, a.Tin, a.K, a.Cout);
  auto model = test::load_op_model("op_conv_transpose_overlap");
  // Counts packed_weight_builds during one 9-frame call at the given S. The parent expects 2 for S
  // 16 and 0 for S 17 at levels 1 and 2, and 0 for both at level 0.
  auto packs_for = [&](std::int64_t S) {
    TransposeCase c(6, 9, S, 4);
    std::vector<float> state(static_cast<std::size_t>(4 * S), 0.0f);
    const auto before = packed_weight_builds();
    c.call(*model, 0, 9, state);
    return packed_weight_builds() - before;
  };
  std::printf("s16=%llu s17=%llu\n", static_cast<unsigned long long>(packs_for(16)),
              static_cast<unsigned long long>(packs_for(17)));

  // The cache: the same tensors again reuse the packing; new addresses or other extents repack.
  auto accel = test::load_op_model("op_accel_conv");
  AccelCase a(8, 40, 3, 5);
  const auto first = packed_weight_builds();
  accel->run(a.inputs());
  // The second run with the same tensors reuses the packing, so same is 1 at levels 1 and 2.
  accel->run(a.inputs());
  const auto same = packed_weight_builds() - first;
  std::vector<float> moved = a.w;
  std::vector<Ort::Value> in = a.inputs();
  // A copy of w at a new address with the same extents [3, 5, 8] is packed again, so after_move is
  // 2.
  in[1] = test::float_tensor(moved, {3, 5, 8});
  accel->run(in);
  const auto after_move = packed_weight_builds() - first;
  in[1] = test::float_tensor(moved, {1, 15, 8});  // same buffer, other extents
  std::vector<float> bias15(15, 0.0f);
  // Cout 15 needs a bias of 15 floats; this third packing brings the count to 3.
  in[2] = test::float_tensor(bias15, {15});
  accel->run(in);
  std::printf("cache=%llu,%llu,%llu\n", static_cast<unsigned long long>(same), static_cast<unsigned long long>(after_move),
              static_cast<unsigned long long>(packed_weight_builds() - first));

  // Two blocks over several tiles with an estimate above 1,048,576: the intra-op threads take the tasks.
  if (simd_level() > 0) {
    TransposeCase big(64, 300, 4, 12, 7);
    std::vector<float> state(48, 0.5f);
    const auto runs = kernel_task_parallel_runs();
    // call overwrites its state argument with the new state, so in_state is a copy and state keeps
    // the input state for the inline task.
    std::vector<float> in_state = state;
    const auto y = big.call(*model, 0, 300, in_state);
    ConvTransposeOverlapTask task;
    std::vector<float> p1, p2, y_inline(y.size()), state_inline(48);
    // Packs both tap sets with the same extents (S 4, C 64, O 12) for the hand-filled task below.
    pack_conv_transpose_weights(big.w1.data(), 4, 64, 12, p1);
    pack_conv_transpose_weights(big.w2.data(), 4, 64, 12, p2);
    task.x = big.x.data();
    task.packed_current = p1.data();
    task.packed_overlap = p2.data();
    task.bias = big.bias.data();
    task.state = state.data();
    task.y = y_inline.data();
    task.new_state = state_inline.data();
    task.C = 64;
    task.T = 300;
    task.S = 4;
    task.O = 12;
    task.blocks = 2;
    task.tile = tile_length(64);
    task.tiles = (300 + task.tile - 1) / task.tile;
    // Tiles round T up to whole tiles, and each index from 0 to tiles * blocks - 1 runs once, in
    // order, on this thread.
    for (std::size_t i = 0; i < static_cast<std::size_t>(task.tiles * task.blocks); ++i) {
      (simd_level() == 2 ? conv_transpose_overlap_task_avx2 : conv_transpose_overlap_task_sse2)(&task, i);
    }
    bool same_bits = true;
    // Both y and the new state must match bit for bit, so spreading the tasks over threads must
    // not change any sum.
    for (std::size_t e = 0; e < y.size(); ++e) same_bits = same_bits && test::bits(y[e]) == test::bits(y_inline[e]);
    for (std::size_t e = 0; e < 48; ++e) same_bits = same_bits && test::bits(in_state[e]) == test::bits(state_inline[e]);
    // The parent expects 1 here, the single operator call on big.
    std::printf("parallel=%llu inline_equal=%d\n", static_cast<unsigned long long>(kernel_task_parallel_runs() - runs),
                same_bits ? 1 : 0);
  }
  // The parent looks for failures=0 to learn that none of the checks above failed in the child.
  std::printf("failures=%d\n", testing::UnitTest::GetInstance()->current_test_info()->result()->Failed() ? 1 : 0);
}

TEST(ConvOperators, LevelsChooseThePaths) {
  struct Level {
    const char* value;
    const char* paths;  // packings for S 16 and S 17: the vector path packs, the single-thread path does not
  };
  for (const Level& level : {Level{"0", "s16=0 s17=0"}, Level{"1", "s16=2 s17=0"}, Level{"2", "s16=2 s17=0"}}) {
    SCOPED_TRACE(std::string("level ") + level.value);
    // Each level runs in a child started with PIMLET_POCKET_SIMD set to that level.
    const auto child = test::run_self({"--gtest_filter=ConvOperatorsChild.Report"}, {{"PIMLET_POCKET_SIMD", level.value}});
    ASSERT_EQ(child.exit_code, 0) << child.output;
    if (std::string(level.value) == "2" && simd_level() < 2) continue;  // no AVX2 here: the child ran level 1
    EXPECT_NE(child.output.find(level.paths), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("failures=0"), std::string::npos) << child.output;
    if (std::string(level.value) == "0") {
      // Level 0 packs nothing, so all three cache counts stay 0. Other levels expect 1, 2 and 3
      // packings, and one parallel call whose output equals the inline tasks.
      EXPECT_NE(child.output.find("cache=0,0,0"), std::string::npos) << child.output;
    } else {
      EXPECT_NE(child.output.find("cache=1,2,3"), std::string::npos) << child.output;
      EXPECT_NE(child.output.find("parallel=1 inline_equal=1"), std::string::npos) << child.output;
    }
  }
}

}  // namespace
}  // namespace pimlet::pocket_tts
