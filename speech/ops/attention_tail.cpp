/*
 * Implements the AttentionTail operator: attention of Q new queries per head over P cached
 * positions of a state tensor followed by the Q new positions. compute checks the seven inputs,
 * fills an AttentionHeadWork with raw pointers and sizes, allocates the [1, Q, H*D] output, then
 * runs run_serial in mode 0 and attention_tail_heads otherwise. Each head writes scores into a Q
 * by T block of scratch (cached columns first, new columns from P), masks and normalises each row,
 * then combines them with the cached and new values into its D output columns. context_ holds the
 * kernel context only during compute, so the parallel path can use the session's threads.
 */
#include "speech/ops/attention_tail.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "speech/engine/engine_settings.h"
#include "speech/ops/matmul_accumulate.h"
#include "speech/ops/pool_handoff.h"

namespace pimlet::pocket_tts {
namespace {

constexpr const char* kRank = "AttentionTail unsupported rank";
constexpr const char* kExpects = "AttentionTail expects q [1,H,Q,D], state [2,1,C,H,D], new K/V [1,1,Q,H,D]";
constexpr const char* kMismatch = "AttentionTail input shape mismatch";
constexpr const char* kMaskShape = "AttentionTail unsupported mask shape";

// Only counted here and read by attention_parallel_runs; relaxed ordering suffices for a count.
std::atomic<std::uint64_t> g_parallel_runs{0};

void attention_head(const AttentionHeadWork& w, std::int64_t h, float* rows) {
  // q is laid out [H, Q, D] and keys and values [positions, H, D], so head h starts at h*Q*D in q
  // and at h*D in the others, with row stride H*D.
  const std::int64_t HD = w.H * w.D;
  const float* q = w.q + h * w.Q * w.D;
  if (w.P > 0) attention_scores(w.Q, w.P, w.D, w.scale, q, w.D, w.state + h * w.D, HD, rows, w.T);
  if (w.Q > 0) attention_scores(w.Q, w.Q, w.D, w.scale, q, w.D, w.new_keys + h * w.D, HD, rows + w.P, w.T);
  for (std::int64_t i = 0; i < w.Q; ++i) add_mask_softmax(rows + i * w.T, w.mask, w.mask_shape, i, h, w.T);
  if (w.P > 0) {
    // The first product into the head's output columns gets coefficient 0, and the new-value
    // product gets 1 only when a cached product came before it.
    matmul_accumulate(w.Q, w.D, w.P, rows, w.T, w.state + w.value_offset + h * w.D, HD, 0.0f, w.output + h * w.D, HD);
  }
  if (w.Q > 0) {
    matmul_accumulate(w.Q, w.D, w.Q, rows + w.P, w.T, w.new_values + h * w.D, HD, w.P > 0 ? 1.0f : 0.0f,
                      w.output + h * w.D, HD);
  }
}

void head_task(void* data, std::size_t h) {
  const auto& w = *static_cast<const AttentionHeadWork*>(data);
  // Each head uses its own Q*T slice of scratch, so heads on different threads never share score
  // rows.
  attention_head(w, static_cast<std::int64_t>(h), w.scratch + static_cast<std::int64_t>(h) * w.Q * w.T);
}

bool supported_mask_rank(const InputShape& mask) { return mask.rank == 1 || mask.rank == 2 || mask.rank == 4; }

}  // namespace

void add_mask_softmax(float* row, const float* mask, const InputShape& mask_shape, std::int64_t i, std::int64_t h,
                      std::int64_t T) {
  // With no columns there is nothing to normalise, and the mask is not examined.
  if (T <= 0) return;
  if (!supported_mask_rank(mask_shape)) throw std::runtime_error(kMaskShape);
  const float* m_row = mask + mask_row_offset(mask_shape, i, h);
  // The row maximum is subtracted before exp, so the largest term becomes exp(0) = 1 and no exp
  // overflows.
  float m = -std::numeric_limits<float>::infinity();
  for (std::int64_t j = 0; j < T; ++j) {
    row[j] += m_row[j];
    if (row[j] > m) m = row[j];
  }
  float sum = 0.0f;
  for (std::int64_t j = 0; j < T; ++j) {
    row[j] = std::exp(row[j] - m);
    sum += row[j];
  }
  const float inverse = 1.0f / sum;
  for (std::int64_t j = 0; j < T; ++j) row[j] *= inverse;
}

void AttentionTailKernel::compute(OrtKernelContext* raw_context) {
  Ort::KernelContext context(raw_context);
  const auto q = context.GetInput(0), state = context.GetInput(1), new_keys = context.GetInput(2),
             new_values = context.GetInput(3), offset = context.GetInput(4), scale = context.GetInput(5),
             mask = context.GetInput(6);
  const InputShape qs = read_input_shape(q, kRank), ss = read_input_shape(state, kRank),
                   ks = read_input_shape(new_keys, kRank), ms = read_input_shape(mask, kRank);
  if (qs.rank != 4 || ss.rank != 5 || ks.rank != 5) throw std::runtime_error(kExpects);
  // C is the cache capacity; P below must fit within it.
  const std::int64_t H = qs.dims[1], Q = qs.dims[2], D = qs.dims[3], C = ss.dims[2];
  if (qs.dims[0] != 1 || ss.dims[0] != 2 || ss.dims[1] != 1 || ss.dims[3] != H || ss.dims[4] != D ||
      ks.dims[0] != 1 || ks.dims[1] != 1 || ks.dims[2] != Q || ks.dims[3] != H || ks.dims[4] != D) {
    throw std::runtime_error(kMismatch);
  }
  // The new values are read with the new keys' layout, the scalars by their first element.
  if (new_values.GetTensorTypeAndShapeInfo().GetElementCount() < ks.elements() ||
      offset.GetTensorTypeAndShapeInfo().GetElementCount() < 1 || scale.GetTensorTypeAndShapeInfo().GetElementCount() < 1) {
    throw std::runtime_error(kMismatch);
  }
  // P, the count of cached positions, comes from the first element of the int64 offset input.
  const std::int64_t P = offset.GetTensorData<std::int64_t>()[0];
  if (P < 0 || P > C) throw std::runtime_error(kMismatch);
  const std::int64_t T = P + Q;
  // Coverage is checked only for supported ranks; other ranks throw later, once a row needs
  // masking.
  if (supported_mask_rank(ms) && !mask_covers(ms, H, Q, T)) throw std::runtime_error(kMismatch);

  AttentionHeadWork work;
  work.scale = scale.GetTensorData<float>()[0];
  const std::int64_t out_shape[3] = {1, Q, H * D};
  work.output = context.GetOutput(0, out_shape, 3).GetTensorMutableData<float>();
  // Set for attention_tail_heads, which hands it to ParallelFor, and cleared at the end of
  // compute.
  context_ = raw_context;
  work.q = q.GetTensorData<float>();
  work.state = state.GetTensorData<float>();
  work.new_keys = new_keys.GetTensorData<float>();
  work.new_values = new_values.GetTensorData<float>();
  work.mask = mask.GetTensorData<float>();
  work.mask_shape = ms;
  work.H = H;
  work.Q = Q;
  work.D = D;
  work.P = P;
  work.T = T;
  // The state holds keys then values, so the value cache starts after C*H*D floats.
  work.value_offset = static_cast<std::size_t>(C * H * D);
  if (attention_mode() == 0) {
    run_serial(work);
  } else {
    attention_tail_heads(*this, work);
  }
  context_ = nullptr;
}

void AttentionTailKernel::run_serial(const AttentionHeadWork& work) {
  // One Q*T block is reused by every head, since the heads run one after another.
  scratch_.resize(static_cast<std::size_t>(work.Q * work.T));
  for (std::int64_t h = 0; h < work.H; ++h) attention_head(work, h, scratch_.data());
}

void attention_tail_heads(AttentionTailKernel& kernel, AttentionHeadWork& work) {
  if (work.Q > 0 && work.T > 0 && !supported_mask_rank(work.mask_shape)) throw std::runtime_error(kMaskShape);
  // H blocks, one per head, so heads can run at the same time.
  kernel.scratch_.resize(static_cast<std::size_t>(work.H * work.Q * work.T));
  work.scratch = kernel.scratch_.data();
  const int mode = attention_mode();
  // Heads go to the intra-op threads only with two or more heads and a live context; otherwise,
  // mode 1 included, they run in order on this thread.
  if (work.H >= 2 && kernel.context_ != nullptr && (mode == 3 || (mode == 2 && work.Q >= 2))) {
    g_parallel_runs.fetch_add(1, std::memory_order_relaxed);
    PoolRun run{head_task, &work};
    pool_release(&run);
    // ParallelFor calls pool_task once per head with the PoolRun record, bracketed by pool_release
    // and pool_acquire.
    Ort::KernelContext(kernel.context_).ParallelFor(pool_task, static_cast<std::size_t>(work.H), 0, &run);
    pool_acquire(&run);
    return;
  }
  for (std::int64_t h = 0; h < work.H; ++h) head_task(&work, static_cast<std::size_t>(h));
}

std::uint64_t attention_parallel_runs() { return g_parallel_runs.load(std::memory_order_relaxed); }

}  // namespace pimlet::pocket_tts
