/*
 * Checks the DecoderAttentionTail custom operator, run as a single-node session, against attention
 * recomputed in double precision. RingCase builds one call's random inputs from a seed and a list
 * of slots. Its inputs() hands them to the model in the operator's input order, and its
 * reference() recomputes the expected [Q, H*D] output. The tests cover one query against plain
 * attention over the written ring, blocks of queries against the correction formula, a fully
 * masked query row, refused inputs each followed by a good run on the same session, and two
 * sessions that must agree exactly.
 */
#include "speech/ops/decoder_attention_tail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/speech/ops/op_fixtures.h"

namespace pimlet::pocket_tts {
namespace {

// One DecoderAttentionTail call: a ring [2, 1, H, C, D], Q new keys and values [1, H, Q, D] and the
// slots they go to.
struct RingCase {
  // Head count, new positions, head width and ring slots; every vector below is sized from them.
  // scale holds the single score factor 0.3, which reference() also uses.
  std::int64_t H, Q, D, C;
  std::vector<float> q, state, new_k, new_v, mask, scale{0.3f};
  std::vector<std::int64_t> index;
  // Starts as {Q, C}, the rank-2 mask read as mask[i * C + s]; inputs() passes it as the mask
  // tensor's shape.
  std::vector<std::int64_t> mask_shape;

  // Seeds seed to seed + 4 give each input its own random stream, so two cases with the same seed
  // get identical tensors. slots must hold at least qn entries, one per new position, and every
  // head gets the same slot for a given position.
  RingCase(std::int64_t h, std::int64_t qn, std::int64_t d, std::int64_t c, std::vector<std::int64_t> slots,
           std::uint32_t seed = 1)
      : H(h), Q(qn), D(d), C(c), mask_shape{qn, c} {
    q = test::random_values(static_cast<std::size_t>(H * Q * D), seed);
    state = test::random_values(static_cast<std::size_t>(2 * H * C * D), seed + 1);
    new_k = test::random_values(static_cast<std::size_t>(H * Q * D), seed + 2);
    new_v = test::random_values(static_cast<std::size_t>(H * Q * D), seed + 3);
    // The mask is drawn from [-1, 0), so each score drops by at most 1 and no row is fully masked
    // unless a test writes -infinity into it.
    mask = test::random_values(static_cast<std::size_t>(Q * C), seed + 4, -1.0f, 0.0f);
    index.assign(static_cast<std::size_t>(H * Q * D), -7);  // only [0, h, j, 0] is read
    for (std::int64_t hh = 0; hh < H; ++hh) {
      for (std::int64_t j = 0; j < Q; ++j) index[static_cast<std::size_t>((hh * Q + j) * D)] = slots[static_cast<std::size_t>(j)];
    }
  }
  // Tensors follow the operator's input order: q, state, new keys, new values, indices, scale,
  // mask. The refusal test replaces entries by these positions: 1 for state, 2 for new keys, 3 for
  // new values, 4 for indices and 6 for the mask.
  std::vector<Ort::Value> inputs() {
    std::vector<Ort::Value> v;
    v.push_back(test::float_tensor(q, {1, H, Q, D}));
    v.push_back(test::float_tensor(state, {2, 1, H, C, D}));
    v.push_back(test::float_tensor(new_k, {1, H, Q, D}));
    v.push_back(test::float_tensor(new_v, {1, H, Q, D}));
    v.push_back(test::int64_tensor(index, {1, H, Q, D}));
    v.push_back(test::float_tensor(scale, {1}));
    v.push_back(test::float_tensor(mask, mask_shape));
    return v;
  }
  // Reads the slot of new position j at head h from element [0, h, j, 0]; for example, with Q = 2
  // and D = 4, slot(1, 0) reads index[8].
  std::int64_t slot(std::int64_t h, std::int64_t j) const { return index[static_cast<std::size_t>((h * Q + j) * D)]; }
  // Keys fill the first half of the [2, 1, H, C, D] ring, and values start H * C * D floats later;
  // with H = 3, C = 10 and D = 16, value(0, 0) starts at state[480].
  const float* key(std::int64_t h, std::int64_t s) const { return &state[static_cast<std::size_t>((h * C + s) * D)]; }
  const float* value(std::int64_t h, std::int64_t s) const {
    return &state[static_cast<std::size_t>(((H + h) * C + s) * D)];
  }
  // The operator's formula: ring scores with each written slot's score replaced by its (last) new
  // key's, masked softmax, old values, then one correction per new position.
  std::vector<double> reference() const {
    const std::int64_t HD = H * D;
    std::vector<double> out(static_cast<std::size_t>(Q * HD), 0.0);
    for (std::int64_t h = 0; h < H; ++h) {
      for (std::int64_t i = 0; i < Q; ++i) {
        const float* qi = &q[static_cast<std::size_t>((h * Q + i) * D)];
        // Each score is summed in double and scaled afterwards, so the reference carries less
        // rounding than the float operator and a small tolerance suffices.
        auto dot = [&](const float* k) {
          double s = 0;
          for (std::int64_t d = 0; d < D; ++d) s += double{qi[d]} * k[d];
          return s * scale[0];
        };
        std::vector<double> p(static_cast<std::size_t>(C));
        for (std::int64_t s = 0; s < C; ++s) p[static_cast<std::size_t>(s)] = dot(key(h, s));
        // When two new positions name one slot, the later j overwrites the earlier score, so the
        // last key in the block decides that slot's weight.
        for (std::int64_t j = 0; j < Q; ++j) {
          p[static_cast<std::size_t>(slot(h, j))] = dot(&new_k[static_cast<std::size_t>((h * Q + j) * D)]);
        }
        double m = -INFINITY, sum = 0;
        // The mask is added in place while the maximum is taken; subtracting that maximum before
        // exp keeps every exponent at or below zero.
        for (std::int64_t s = 0; s < C; ++s) m = std::max(m, p[static_cast<std::size_t>(s)] += mask[static_cast<std::size_t>(i * C + s)]);
        // If every mask entry of row i is -infinity, the maximum stays -infinity and the row keeps
        // the zeros that out started with.
        if (!std::isfinite(m)) continue;  // zero row
        for (auto& x : p) sum += (x = std::exp(x - m));
        for (auto& x : p) x /= sum;
        for (std::int64_t d = 0; d < D; ++d) {
          double acc = 0;
          for (std::int64_t s = 0; s < C; ++s) acc += p[static_cast<std::size_t>(s)] * value(h, s)[d];
          // Each new position adds p[slot] times (new value minus old value). With distinct slots
          // this swaps the old value's term for the new one. A slot named twice gets two
          // corrections at one weight: new values 1 and 3 over an old 0 add 4p, not the 3p of a
          // written ring.
          for (std::int64_t k = 0; k < Q; ++k) {
            const std::int64_t s = slot(h, k);
            acc += p[static_cast<std::size_t>(s)] * (new_v[static_cast<std::size_t>((h * Q + k) * D + d)] - double{value(h, s)[d]});
          }
          // Output is [Q, H * D] with query i's heads side by side, so with H = 2 and D = 8 query
          // 1 starts at element 16.
          out[static_cast<std::size_t>(i * HD + h * D + d)] = acc;
        }
      }
    }
    return out;
  }
};

// Each element must lie within 1e-5 plus 1e-5 of the expected magnitude, so an expected 2.0 allows
// 3e-5. The sizes are asserted first so the loop never reads past either vector.
void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t e = 0; e < got.size(); ++e) {
    EXPECT_NEAR(got[e], want[e], 1e-5 + 1e-5 * std::fabs(want[e])) << "element " << e;
  }
}

TEST(DecoderAttentionTail, OneQueryEqualsAttentionOverTheWrittenRing) {
  auto model = test::load_op_model("op_decoder_attention_tail");
  // Slots 0, 5 and 9 are the first, a middle and the last of the ten-slot ring, and each case gets
  // its own seed, s + 1.
  for (const std::int64_t s : {0, 5, 9}) {
    SCOPED_TRACE(s);
    // With Q = 1, the q, new key and mask offsets reduce to h * D + d, h * D and j, which the
    // loops below use directly; the literal 10 is C.
    RingCase c(3, 1, 16, 10, {s}, static_cast<std::uint32_t>(s + 1));
    const auto got = test::output_values(model->run(c.inputs())[0]);
    // Plain attention over a copy of the ring in which slot s holds the new key and value.
    std::vector<double> want(static_cast<std::size_t>(c.H * c.D));
    for (std::int64_t h = 0; h < c.H; ++h) {
      std::vector<double> p(10);
      double m = -INFINITY, sum = 0;
      for (std::int64_t j = 0; j < 10; ++j) {
        const float* k = j == s ? &c.new_k[static_cast<std::size_t>(h * c.D)] : c.key(h, j);
        double dot = 0;
        for (std::int64_t d = 0; d < c.D; ++d) dot += double{c.q[static_cast<std::size_t>(h * c.D + d)]} * k[d];
        p[static_cast<std::size_t>(j)] = dot * c.scale[0] + c.mask[static_cast<std::size_t>(j)];
        m = std::max(m, p[static_cast<std::size_t>(j)]);
      }
      for (auto& x : p) sum += (x = std::exp(x - m));
      for (std::int64_t d = 0; d < c.D; ++d) {
        double acc = 0;
        for (std::int64_t j = 0; j < 10; ++j) {
          const float* v = j == s ? &c.new_v[static_cast<std::size_t>(h * c.D)] : c.value(h, j);
          acc += p[static_cast<std::size_t>(j)] / sum * v[d];
        }
        want[static_cast<std::size_t>(h * c.D + d)] = acc;
      }
    }
    expect_close(got, want);
  }
}

TEST(DecoderAttentionTail, BlocksFollowTheCorrectionFormula) {
  auto model = test::load_op_model("op_decoder_attention_tail");
  struct Block {
    const char* what;
    std::int64_t H, Q, D, C;
    std::vector<std::int64_t> slots;
  };
  // Two positions into one slot: the later key's score, and one correction per position, which is
  // not attention over the written ring.
  for (const Block& b : {Block{"distinct slots", 2, 3, 8, 12, {4, 5, 6}}, Block{"same slot twice", 2, 2, 5, 7, {3, 3}},
                         Block{"wrapping slots", 1, 3, 24, 6, {5, 0, 1}}}) {
    SCOPED_TRACE(b.what);
    // Every block uses the default seed 1; "wrapping slots" writes the last slot of a six-slot
    // ring and then slots 0 and 1.
    RingCase c(b.H, b.Q, b.D, b.C, b.slots);
    expect_close(test::output_values(model->run(c.inputs())[0]), c.reference());
  }
}

TEST(DecoderAttentionTail, FullyMaskedRowGivesZeros) {
  auto model = test::load_op_model("op_decoder_attention_tail");
  RingCase c(2, 2, 8, 6, {1, 2});
  // The mask is [Q, C] = [2, 6], so entries 6 to 11 are query 1's row.
  for (std::size_t s = 0; s < 6; ++s) c.mask[6 + s] = -std::numeric_limits<float>::infinity();  // query 1
  const auto out = test::output_values(model->run(c.inputs())[0]);
  // Output is [2, 2 * 8], so elements 16 to 31 are query 1 across both heads and must be exactly
  // zero; expect_close still checks query 0.
  for (std::size_t e = 16; e < 32; ++e) EXPECT_EQ(out[e], 0.0f) << e;
  expect_close(out, c.reference());
}

TEST(DecoderAttentionTail, RefusesBadInputsAndStaysUsable) {
  auto model = test::load_op_model("op_decoder_attention_tail");
  // six holds 1 * 2 * 3 * 4 * 5 * 6 = 720 floats for the rank-6 tensor, and short_index has the
  // four elements its {1, 1, 1, 4} shape needs.
  std::vector<float> six(720, 0.0f);
  std::vector<std::int64_t> short_index(4, 0);
  struct Bad {
    const char* what;
    std::function<void(RingCase&, std::vector<Ort::Value>&)> spoil;
    std::string message;
  };
  // Each case spoils one input. Some set an index to C or to -1; element D is position 1 of head
  // 0. Others swap in a tensor of another shape, such as new values reshaped to [1, H, 1, Q * D]
  // with the same element count, or give the mask or state the wrong rank. The expected text need
  // only appear inside the error message.
  const std::vector<Bad> cases = {
      {"slot C", [](RingCase& c, auto&) { c.index[0] = c.C; }, "DecoderAttentionTail update index out of range"},
      {"slot -1", [](RingCase& c, auto&) { c.index[static_cast<std::size_t>(c.D)] = -1; },
       "DecoderAttentionTail update index out of range"},
      {"new values of another shape", [](RingCase& c, auto& v) { v[3] = test::float_tensor(c.new_v, {1, c.H, 1, c.Q * c.D}); },
       "DecoderAttentionTail input shape mismatch"},
      {"indices of another shape", [&](RingCase&, auto& v) { v[4] = test::int64_tensor(short_index, {1, 1, 1, 4}); },
       "DecoderAttentionTail input shape mismatch"},
      {"mask shorter than the ring", [](RingCase& c, auto& v) { v[6] = test::float_tensor(c.mask, {c.Q, c.C - 1}); },
       "DecoderAttentionTail input shape mismatch"},
      {"mask of rank 3", [](RingCase& c, auto& v) { v[6] = test::float_tensor(c.mask, {1, c.Q, c.C}); },
       "DecoderAttentionTail unsupported mask shape"},
      {"state of rank 4", [](RingCase& c, auto& v) { v[1] = test::float_tensor(c.state, {2, c.H, c.C, c.D}); },
       "DecoderAttentionTail expects q/new K/V [1,H,Q,D], state [2,1,H,C,D]"},
      {"input of rank 6", [&](RingCase&, auto& v) { v[2] = test::float_tensor(six, {1, 2, 3, 4, 5, 6}); },
       "DecoderAttentionTail unsupported rank"},
  };
  // After each refused run, a good case with other slots and seed 3 runs on the same session, so a
  // refusal that broke the session fails right there.
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.what);
    RingCase c(2, 2, 4, 6, {1, 4});
    auto inputs = c.inputs();
    bad.spoil(c, inputs);
    test::expect_run_error(*model, inputs, bad.message);
    RingCase good(2, 2, 4, 6, {0, 5}, 3);
    expect_close(test::output_values(model->run(good.inputs())[0]), good.reference());
  }
}

TEST(PocketOps, OneDomainServesEverySession) {
  // The second argument is the thread count, so the two sessions differ only in threads yet must
  // give exactly equal outputs for the same inputs.
  auto first = test::load_op_model("op_decoder_attention_tail", 1);
  auto second = test::load_op_model("op_decoder_attention_tail", 2);
  // One head and one query over a four-slot ring, writing slot 2.
  RingCase c(1, 1, 8, 4, {2});
  EXPECT_EQ(test::output_values(first->run(c.inputs())[0]), test::output_values(second->run(c.inputs())[0]));
  // A session made without the domain cannot resolve the operator.
  auto options = make_session_options(Config{}, 1, "plain");
  EXPECT_THROW(create_model_session(ort_environment(), test::speech_model("op_attention_tail").string(), options, ""),
               Ort::Exception);
}

}  // namespace
}  // namespace pimlet::pocket_tts
