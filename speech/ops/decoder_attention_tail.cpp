/*
 * Computes attention of new queries over a per-head ring of cached keys and values, as if the new
 * keys and values had already been written to the slots the index tensor names. The state is left
 * untouched. For each head it scores the queries against the ring and against the new keys, then
 * overwrites the ring scores at the indexed slots. It then applies mask and softmax, mixes the old
 * ring values and corrects each replaced slot toward its new value.
 */
#include "speech/ops/decoder_attention_tail.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "speech/ops/matmul_accumulate.h"

namespace pimlet::pocket_tts {
namespace {

constexpr const char* kRank = "DecoderAttentionTail unsupported rank";
constexpr const char* kExpects = "DecoderAttentionTail expects q/new K/V [1,H,Q,D], state [2,1,H,C,D]";
constexpr const char* kMismatch = "DecoderAttentionTail input shape mismatch";
constexpr const char* kIndex = "DecoderAttentionTail update index out of range";
constexpr const char* kMaskShape = "DecoderAttentionTail unsupported mask shape";

}  // namespace

void decoder_add_mask_softmax(float* row, const float* mask, const InputShape& mask_shape, std::int64_t i,
                              std::int64_t h, std::int64_t C) {
  if (mask_shape.rank != 1 && mask_shape.rank != 2 && mask_shape.rank != 4) throw std::runtime_error(kMaskShape);
  const float* m_row = mask + mask_row_offset(mask_shape, i, h);
  // Starting at -infinity means a fully masked row leaves m at -infinity. NaN scores never win the
  // comparison.
  float m = -std::numeric_limits<float>::infinity();
  for (std::int64_t j = 0; j < C; ++j) {
    row[j] += m_row[j];
    if (row[j] > m) m = row[j];
  }
  // A fully masked row (maximum -infinity) or one holding +infinity becomes zeros instead of the
  // NaNs that infinity minus infinity would give.
  if (!std::isfinite(m)) {
    for (std::int64_t j = 0; j < C; ++j) row[j] = 0.0f;
    return;
  }
  float sum = 0.0f;
  for (std::int64_t j = 0; j < C; ++j) {
    // Subtracting the maximum bounds each term by exp(0) = 1, so a finite row cannot overflow.
    row[j] = std::exp(row[j] - m);
    sum += row[j];
  }
  // The negated comparison also catches a NaN sum.
  if (!(sum > 0.0f) || !std::isfinite(sum)) {
    for (std::int64_t j = 0; j < C; ++j) row[j] = 0.0f;
    return;
  }
  const float inverse = 1.0f / sum;
  for (std::int64_t j = 0; j < C; ++j) row[j] *= inverse;
}

void DecoderAttentionTailKernel::compute(OrtKernelContext* raw_context) {
  Ort::KernelContext context(raw_context);
  const auto q = context.GetInput(0), state = context.GetInput(1), new_keys = context.GetInput(2),
             new_values = context.GetInput(3), indices = context.GetInput(4), scale_input = context.GetInput(5),
             mask = context.GetInput(6);
  const InputShape qs = read_input_shape(q, kRank), ss = read_input_shape(state, kRank),
                   ks = read_input_shape(new_keys, kRank), vs = read_input_shape(new_values, kRank),
                   is = read_input_shape(indices, kRank), ms = read_input_shape(mask, kRank);
  if (qs.rank != 4 || ss.rank != 5 || ks.rank != 4 || vs.rank != 4 || is.rank != 4) throw std::runtime_error(kExpects);
  // C is the ring length per head, taken from the state's fourth extent.
  const std::int64_t H = qs.dims[1], Q = qs.dims[2], D = qs.dims[3], C = ss.dims[3];
  // The index tensor must have the new keys' [1, H, Q, D] shape, although `slot` reads only
  // element d = 0 of each row.
  if (qs.dims[0] != 1 || ss.dims[0] != 2 || ss.dims[1] != 1 || ss.dims[2] != H || ss.dims[4] != D ||
      ks.dims[0] != 1 || ks.dims[1] != H || ks.dims[2] != Q || ks.dims[3] != D || !(vs == ks) || !(is == ks) ||
      D < 1 || Q < 1 || C < 1 || scale_input.GetTensorTypeAndShapeInfo().GetElementCount() < 1) {
    throw std::runtime_error(kMismatch);
  }
  // A mask of any other rank passes this check and raises "unsupported mask shape" in
  // `decoder_add_mask_softmax` on its first row.
  const bool known_rank = ms.rank == 1 || ms.rank == 2 || ms.rank == 4;
  if (known_rank && !mask_covers(ms, H, Q, C)) throw std::runtime_error(kMismatch);

  // Only the first element of the scale input is used.
  const float scale = scale_input.GetTensorData<float>()[0];
  const std::int64_t out_shape[3] = {1, Q, H * D};
  float* out = context.GetOutput(0, out_shape, 3).GetTensorMutableData<float>();
  const float* qd = q.GetTensorData<float>();
  const float* sd = state.GetTensorData<float>();
  const float* kd = new_keys.GetTensorData<float>();
  const float* vd = new_values.GetTensorData<float>();
  const std::int64_t* idx = indices.GetTensorData<std::int64_t>();
  const float* md = mask.GetTensorData<float>();

  ring_scores_.resize(static_cast<std::size_t>(Q * C));
  new_scores_.resize(static_cast<std::size_t>(Q * Q));
  float* ring = ring_scores_.data();
  float* fresh = new_scores_.data();
  const std::int64_t HD = H * D;
  auto slot = [&](std::int64_t h, std::int64_t j) {
    // Every lookup is range-checked, so a bad index throws before any score or output is written
    // for it.
    const std::int64_t s = idx[(h * Q + j) * D];
    if (s < 0 || s >= C) throw std::runtime_error(kIndex);
    return s;
  };
  for (std::int64_t h = 0; h < H; ++h) {
    const float* qh = qd + h * Q * D;
    const float* key_ring = sd + h * C * D;
    // Keys occupy the first H*C*D floats of the state and values the next H*C*D.
    const float* value_ring = sd + H * C * D + h * C * D;
    attention_scores(Q, C, D, scale, qh, D, key_ring, D, ring, C);
    attention_scores(Q, Q, D, scale, qh, D, kd + h * Q * D, D, fresh, Q);
    for (std::int64_t i = 0; i < Q; ++i) {
      // New key j's score replaces the score at slot(h, j). For example, with Q = 2 and slots 5
      // and 9, columns 5 and 9 of row i take fresh[i][0] and fresh[i][1].
      for (std::int64_t j = 0; j < Q; ++j) ring[i * C + slot(h, j)] = fresh[i * Q + j];
      decoder_add_mask_softmax(ring + i * C, md, ms, i, h, C);
    }
    // This mixes the old ring values into output row i at column h*D with stride H*D. Beta 0
    // clears whatever the output held.
    matmul_accumulate(Q, D, C, ring, C, value_ring, D, 0.0f, out + h * D, HD);
    // Each written slot swaps its old value for the new one, weighted by the new key's probability.
    for (std::int64_t i = 0; i < Q; ++i) {
      for (std::int64_t k = 0; k < Q; ++k) {
        const std::int64_t s = slot(h, k);
        const float x = ring[i * C + s];
        const float* nv = vd + (h * Q + k) * D;
        const float* ov = value_ring + s * D;
        float* o = out + i * HD + h * D;
        // Adding x times (new minus old) turns the old value's weighted share at slot s into the
        // new value's share.
        for (std::int64_t d = 0; d < D; ++d) o[d] += x * (nv[d] - ov[d]);
      }
    }
  }
}

}  // namespace pimlet::pocket_tts
