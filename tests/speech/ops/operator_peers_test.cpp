// The custom operators against the same computation built from ONNX Runtime's own operators (the
// set-up's attention_standard, conv_transpose_standard and conv_elu_standard graphs), on the same
// random inputs, at every kernel build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "speech/engine/engine_settings.h"
#include "tests/speech/ops/op_fixtures.h"
#include "tests/support/subprocess.h"

namespace pimlet::pocket_tts {
namespace {

using Index = std::size_t;

// Converts a signed extent or offset to an index for vector sizes and subscripts.
Index at(std::int64_t i) { return static_cast<Index>(i); }

// Both answers in one layout, element by element.
struct Outputs {
  // custom holds the operator's floats and peer the standard graph's answer in the same element
  // order; Report requires equal, non-zero lengths.
  std::vector<float> custom;
  std::vector<double> peer;
};

// Returns a copy of output number output, the first by default.
std::vector<float> run_single(ModelSession& model, std::vector<Ort::Value> inputs, std::size_t output = 0) {
  return test::output_values(model.run(inputs)[output]);
}

// Peer inputs of attention_standard: q [1,H,Q,D], k_t [1,H,D,T], v [1,H,T,D], scale [1], mask [1,1,Q,T].
// Its answer [1,H,Q,D] is returned in the custom operators' layout [1,Q,H*D].
std::vector<double> standard_attention(std::vector<float>& q, std::vector<float>& k_t, std::vector<float>& v,
                                       std::vector<float>& scale, std::vector<float>& mask, std::int64_t H,
                                       std::int64_t Q, std::int64_t D, std::int64_t T) {
  // The peer model is loaded anew on every call.
  auto peer = test::load_speech_model("attention_standard");
  std::vector<Ort::Value> in;
  in.push_back(test::float_tensor(q, {1, H, Q, D}));
  in.push_back(test::float_tensor(k_t, {1, H, D, T}));
  in.push_back(test::float_tensor(v, {1, H, T, D}));
  in.push_back(test::float_tensor(scale, {1}));
  in.push_back(test::float_tensor(mask, {1, 1, Q, T}));
  const auto y = run_single(*peer, std::move(in));
  std::vector<double> out(y.size());
  // Reorders [H, Q, D] into [Q, H, D]: with H = 2, Q = 3 and D = 4, head 1 query 0 moves from
  // y[12] to out[4].
  for (std::int64_t h = 0; h < H; ++h) {
    for (std::int64_t i = 0; i < Q; ++i) {
      for (std::int64_t d = 0; d < D; ++d) out[at((i * H + h) * D + d)] = y[at((h * Q + i) * D + d)];
    }
  }
  return out;
}

// AttentionTail: P cached positions ([2,1,C,H,D]) and Q new ones; the peer sees the T = P + Q keys
// and values laid out whole.
Outputs attention_tail(std::int64_t H, std::int64_t Q, std::int64_t D, std::int64_t C, std::int64_t P) {
  // T counts the P cached positions plus the Q new ones, and the mask spans all T; the rows below
  // use P from 0 up to C.
  const std::int64_t T = P + Q;
  auto q = test::random_values(at(H * Q * D), 11);
  auto state = test::random_values(at(2 * C * H * D), 12);
  auto new_k = test::random_values(at(Q * H * D), 13);
  auto new_v = test::random_values(at(Q * H * D), 14);
  auto mask = test::random_values(at(Q * T), 15, -2.0f, 0.0f);
  // For D = 64 the scale is 0.125.
  std::vector<float> scale{1.0f / std::sqrt(static_cast<float>(D))};
  // The single offset, P, tells the operator how many cache positions precede the new ones.
  std::vector<std::int64_t> offset{P};

  auto model = test::load_op_model("op_attention_tail");
  std::vector<Ort::Value> in;
  in.push_back(test::float_tensor(q, {1, H, Q, D}));
  in.push_back(test::float_tensor(state, {2, 1, C, H, D}));
  in.push_back(test::float_tensor(new_k, {1, 1, Q, H, D}));
  in.push_back(test::float_tensor(new_v, {1, 1, Q, H, D}));
  in.push_back(test::int64_tensor(offset, {1}));
  in.push_back(test::float_tensor(scale, {1}));
  in.push_back(test::float_tensor(mask, {1, 1, Q, T}));
  Outputs out;
  out.custom = run_single(*model, std::move(in));

  // Each peer position j below P comes from the cache, which is position-major [C, H, D] with
  // values starting C * H * D floats in. Each position from P on is new key or value j - P. Keys
  // are written transposed as [H, D, T]. Cache rows P to C - 1 are never copied, so the peer never
  // sees them.
  std::vector<float> k_t(at(H * D * T)), v(at(H * T * D));
  for (std::int64_t h = 0; h < H; ++h) {
    for (std::int64_t j = 0; j < T; ++j) {
      for (std::int64_t d = 0; d < D; ++d) {
        const bool cached = j < P;
        k_t[at((h * D + d) * T + j)] = cached ? state[at((j * H + h) * D + d)] : new_k[at(((j - P) * H + h) * D + d)];
        v[at((h * T + j) * D + d)] =
            cached ? state[at(C * H * D + (j * H + h) * D + d)] : new_v[at(((j - P) * H + h) * D + d)];
      }
    }
  }
  out.peer = standard_attention(q, k_t, v, scale, mask, H, Q, D, T);
  return out;
}

// DecoderAttentionTail: a ring of C slots per head ([2,1,H,C,D]) and Q new keys and values for
// distinct slots; the peer attends over the ring with those slots written.
Outputs decoder_attention_tail(std::int64_t H, std::int64_t D, std::int64_t C, const std::vector<std::int64_t>& slots) {
  // One new position per slot, so Q is the slot count; slots must be distinct for the peer's
  // written ring to equal the operator's correction formula.
  const auto Q = static_cast<std::int64_t>(slots.size());
  auto q = test::random_values(at(H * Q * D), 21);
  auto ring = test::random_values(at(2 * H * C * D), 22);
  auto new_k = test::random_values(at(H * Q * D), 23);
  auto new_v = test::random_values(at(H * Q * D), 24);
  auto mask = test::random_values(at(Q * C), 25, -2.0f, 0.0f);
  std::vector<float> scale{1.0f / std::sqrt(static_cast<float>(D))};
  // Every element of a position's D-long run holds its slot, not just the first.
  std::vector<std::int64_t> index(at(H * Q * D));
  for (std::int64_t h = 0; h < H; ++h) {
    for (std::int64_t j = 0; j < Q; ++j) std::fill_n(index.begin() + (h * Q + j) * D, D, slots[at(j)]);
  }

  auto model = test::load_op_model("op_decoder_attention_tail");
  std::vector<Ort::Value> in;
  in.push_back(test::float_tensor(q, {1, H, Q, D}));
  in.push_back(test::float_tensor(ring, {2, 1, H, C, D}));
  in.push_back(test::float_tensor(new_k, {1, H, Q, D}));
  in.push_back(test::float_tensor(new_v, {1, H, Q, D}));
  in.push_back(test::int64_tensor(index, {1, H, Q, D}));
  in.push_back(test::float_tensor(scale, {1}));
  // The mask here is rank 2, [Q, C].
  in.push_back(test::float_tensor(mask, {Q, C}));
  Outputs out;
  out.custom = run_single(*model, std::move(in));

  // The ring's first H * C * D floats are keys and the rest values. Each listed slot is
  // overwritten with its new key and value to form the ring after writing.
  std::vector<float> keys(ring.begin(), ring.begin() + H * C * D), values(ring.begin() + H * C * D, ring.end());
  for (std::int64_t h = 0; h < H; ++h) {
    for (std::int64_t j = 0; j < Q; ++j) {
      std::copy_n(new_k.begin() + (h * Q + j) * D, D, keys.begin() + (h * C + slots[at(j)]) * D);
      std::copy_n(new_v.begin() + (h * Q + j) * D, D, values.begin() + (h * C + slots[at(j)]) * D);
    }
  }
  // Transposes keys from [H, C, D] to [H, D, C]; C plays the role of T for the peer.
  std::vector<float> k_t(at(H * D * C));
  for (std::int64_t h = 0; h < H; ++h) {
    for (std::int64_t s = 0; s < C; ++s) {
      for (std::int64_t d = 0; d < D; ++d) k_t[at((h * D + d) * C + s)] = keys[at((h * C + s) * D + d)];
    }
  }
  out.peer = standard_attention(q, k_t, values, scale, mask, H, Q, D, C);
  return out;
}

// DecoderConvTransposeOverlap (stride 8) against ConvTranspose of kernel 16 whose first 8 taps are the
// current weights and last 8 the overlap weights: y is the peer's first 8T samples plus the carried
// state on the first 8, and the new state is the peer's last 8 without the bias.
Outputs conv_transpose_overlap(std::int64_t C, std::int64_t T, std::int64_t O) {
  // Stride and overlap width, both 8 samples.
  constexpr std::int64_t S = 8;
  auto x = test::random_values(at(C * T), 31);
  auto w_current = test::random_values(at(S * C * O), 32, -0.1f, 0.1f);
  auto w_overlap = test::random_values(at(S * C * O), 33, -0.1f, 0.1f);
  auto bias = test::random_values(at(O), 34);
  auto state = test::random_values(at(O * S), 35);

  auto model = test::load_op_model("op_conv_transpose_overlap");
  std::vector<Ort::Value> in;
  in.push_back(test::float_tensor(x, {1, C, T}));
  in.push_back(test::float_tensor(w_current, {S, C, O}));
  in.push_back(test::float_tensor(w_overlap, {S, C, O}));
  in.push_back(test::float_tensor(bias, {O}));
  in.push_back(test::float_tensor(state, {1, O, S}));
  const auto result = model->run(in);
  Outputs out;
  out.custom = test::output_values(result[0]);
  const auto new_state = test::output_values(result[1]);
  // The new state is appended after y, so one comparison covers both outputs.
  out.custom.insert(out.custom.end(), new_state.begin(), new_state.end());

  // Peer weights are [C, O, 2S]: tap s comes from w_current and tap S + s from w_overlap, both
  // read from [S, C, O].
  std::vector<float> w(at(C * O * 2 * S));
  for (std::int64_t c = 0; c < C; ++c) {
    for (std::int64_t o = 0; o < O; ++o) {
      for (std::int64_t s = 0; s < S; ++s) {
        w[at((c * O + o) * 2 * S + s)] = w_current[at((s * C + c) * O + o)];
        w[at((c * O + o) * 2 * S + S + s)] = w_overlap[at((s * C + c) * O + o)];
      }
    }
  }
  auto peer = test::load_speech_model("conv_transpose_standard");
  std::vector<Ort::Value> peer_in;
  peer_in.push_back(test::float_tensor(x, {1, C, T}));
  peer_in.push_back(test::float_tensor(w, {C, O, 2 * S}));
  peer_in.push_back(test::float_tensor(bias, {O}));
  const auto z = run_single(*peer, std::move(peer_in));
  // The peer's output is L = (T + 1) * S samples long. For T = 1, L = 16: samples 0 to 7 plus the
  // carried state give y, and samples 8 to 15 minus the bias give the new state.
  const std::int64_t L = (T + 1) * S;
  for (std::int64_t o = 0; o < O; ++o) {
    for (std::int64_t i = 0; i < T * S; ++i) {
      out.peer.push_back(double{z[at(o * L + i)]} + (i < S ? state[at(o * S + i)] : 0.0));
    }
  }
  for (std::int64_t o = 0; o < O; ++o) {
    // The peer adds the bias to every sample, including the tail that becomes the state, so the
    // bias is taken off to match a state carried without it.
    for (std::int64_t s = 0; s < S; ++s) out.peer.push_back(double{z[at(o * L + T * S + s)]} - bias[at(o)]);
  }
  return out;
}

// AccelConv(Elu) against Conv followed by Elu, with the weights as [Cout, Cin, K]. Without ELU the
// bias is raised so that every output is positive and the peer's Elu passes it unchanged.
Outputs accel_conv(std::int64_t Cin, std::int64_t Tin, std::int64_t K, std::int64_t Cout, bool elu) {
  // In the rows below, Tin = 3 with K = 3 is the one-step case and Tin = 17 with K = 3 the 15-step
  // case.
  auto x = test::random_values(at(Cin * Tin), 41);
  auto w = test::random_values(at(K * Cout * Cin), 42, -0.1f, 0.1f);
  // With elu false, the bias lies in [5, 6), so every output is positive. ELU leaves positive
  // inputs unchanged, so the peer graph with its Elu matches a plain convolution.
  auto bias = test::random_values(at(Cout), 43, elu ? -1.0f : 5.0f, elu ? 1.0f : 6.0f);

  auto model = test::load_op_model(elu ? "op_accel_conv_elu" : "op_accel_conv");
  std::vector<Ort::Value> in;
  in.push_back(test::float_tensor(x, {1, Cin, Tin}));
  in.push_back(test::float_tensor(w, {K, Cout, Cin}));
  in.push_back(test::float_tensor(bias, {Cout}));
  Outputs out;
  out.custom = run_single(*model, std::move(in));

  std::vector<float> w_peer(w.size());
  // Reorders [K, Cout, Cin] into the peer's [Cout, Cin, K]. With K = 3, Cout = 2 and Cin = 2, w[(1
  // * 2 + 0) * 2 + 1] = w[5] moves to w_peer[(0 * 2 + 1) * 3 + 1] = w_peer[4].
  for (std::int64_t k = 0; k < K; ++k) {
    for (std::int64_t co = 0; co < Cout; ++co) {
      for (std::int64_t ci = 0; ci < Cin; ++ci) w_peer[at((co * Cin + ci) * K + k)] = w[at((k * Cout + co) * Cin + ci)];
    }
  }
  auto peer = test::load_speech_model("conv_elu_standard");
  std::vector<Ort::Value> peer_in;
  peer_in.push_back(test::float_tensor(x, {1, Cin, Tin}));
  peer_in.push_back(test::float_tensor(w_peer, {Cout, Cin, K}));
  peer_in.push_back(test::float_tensor(bias, {Cout}));
  const auto y = run_single(*peer, std::move(peer_in));
  out.peer.assign(y.begin(), y.end());
  if (!elu) EXPECT_GT(*std::min_element(y.begin(), y.end()), 0.0f) << "an output the peer's Elu changes";
  return out;
}

// A named case and its largest allowed absolute difference; run is called only inside the child
// process.
struct Row {
  const char* what;
  double tolerance;
  std::function<Outputs()> run;
};

// Limits on the largest absolute difference: 1e-5 for attention and 1e-4 for the convolutions.
constexpr double kAttention = 1e-5, kConvolution = 1e-4;

// Streaming shapes of the decoder: one frame or a block of 15.
const std::vector<Row> kRows = {
    {"AttentionTail, one query", kAttention, [] { return attention_tail(16, 1, 64, 100, 60); }},
    {"AttentionTail, a block of 15", kAttention, [] { return attention_tail(16, 15, 64, 100, 60); }},
    {"AttentionTail, nothing cached yet", kAttention, [] { return attention_tail(4, 5, 32, 20, 0); }},
    {"AttentionTail, a full cache", kAttention, [] { return attention_tail(4, 3, 32, 20, 20); }},
    {"DecoderAttentionTail, one query", kAttention, [] { return decoder_attention_tail(16, 64, 100, {37}); }},
    {"DecoderAttentionTail, 15 slots across the ring's end", kAttention,
     [] {
       // Fifteen distinct slots of a 100-slot ring: 90 to 99, then 0 to 4.
       return decoder_attention_tail(8, 64, 100, {90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 0, 1, 2, 3, 4});
     }},
    {"DecoderConvTransposeOverlap, one frame", kConvolution, [] { return conv_transpose_overlap(512, 1, 256); }},
    {"DecoderConvTransposeOverlap, 15 frames", kConvolution, [] { return conv_transpose_overlap(512, 15, 256); }},
    {"DecoderConvTransposeOverlap, odd extents", kConvolution, [] { return conv_transpose_overlap(37, 9, 13); }},
    {"AccelConvElu, one step", kConvolution, [] { return accel_conv(256, 3, 3, 256, true); }},
    {"AccelConvElu, 15 steps", kConvolution, [] { return accel_conv(256, 17, 3, 256, true); }},
    {"AccelConvElu, odd extents", kConvolution, [] { return accel_conv(37, 40, 5, 11, true); }},
    {"AccelConv, 15 steps", kConvolution, [] { return accel_conv(256, 17, 3, 256, false); }},
};

// In a child at one level: every row, its largest difference printed.
TEST(OperatorPeersChild, Report) {
  // Skips unless test::in_child() reports a child run, so the rows run only at the level the
  // parent sets.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of OperatorPeers tests";
  // The printed level lets the parent confirm which level the child really used.
  std::printf("level=%d\n", simd_level());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const Outputs out = row.run();
    ASSERT_EQ(out.custom.size(), out.peer.size());
    ASSERT_FALSE(out.custom.empty());
    double largest = 0;
    for (std::size_t e = 0; e < out.custom.size(); ++e) {
      const double difference = std::fabs(out.custom[e] - out.peer[e]);
      // A NaN difference sets largest to infinity, which stays the maximum and fails the tolerance
      // check.
      largest = std::isnan(difference) ? INFINITY : std::max(largest, difference);
    }
    std::printf("%s: %.3g\n", row.what, largest);
    EXPECT_LE(largest, row.tolerance);
  }
  // The parent looks for this line, because a child whose Report test was skipped or filtered out
  // exits 0 without printing it.
  std::printf("failures=%d\n", testing::UnitTest::GetInstance()->current_test_info()->result()->Failed() ? 1 : 0);
}

TEST(OperatorPeers, MatchTheStandardOperatorsAtEveryLevel) {
  for (const char* level : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("level ") + level);
    // Runs this same binary with only Report selected and PIMLET_POCKET_SIMD set to 0, 1 or 2, so
    // every row is computed at each level.
    const auto child = test::run_self({"--gtest_filter=OperatorPeersChild.Report"}, {{"PIMLET_POCKET_SIMD", level}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("failures=0"), std::string::npos) << child.output;
    // Without AVX2 the child of level 2 runs level 1, which its sibling already covers.
    if (std::string(level) != "2" || simd_level() == 2) {
      EXPECT_NE(child.output.find(std::string("level=") + level), std::string::npos) << child.output;
    }
  }
}

}  // namespace
}  // namespace pimlet::pocket_tts
