/*
 * Computes two ONNX Runtime custom operators: a transposed convolution that carries its overlap in
 * a state tensor, and a stride-1 valid convolution with optional ELU. Each `compute` validates
 * input shapes, allocates outputs and fills a task record. With no vector level it computes
 * directly with `matmul_accumulate`; the transpose also does this when `S > 16`. Otherwise it
 * packs the weights into blocks of six output channels, caches them in `PackedWeights` and hands
 * tiles × blocks tasks to `run_kernel_tasks`, picking the AVX2 or SSE2 task from `simd_level()`.
 */
#include "speech/ops/conv_operators.h"

#include <algorithm>
#include <stdexcept>

#include "speech/engine/engine_settings.h"
#include "speech/ops/conv_kernels.h"
#include "speech/ops/input_shape.h"
#include "speech/ops/matmul_accumulate.h"

namespace pimlet::pocket_tts {
namespace {

constexpr const char* kTransposeRank = "DecoderConvTransposeOverlap unsupported rank";
constexpr const char* kTransposeExpects =
    "DecoderConvTransposeOverlap expects x [1,C,T], weights [S,C,O], bias [O], state [1,O,S]";
constexpr const char* kTransposeMismatch = "DecoderConvTransposeOverlap input shape mismatch";
constexpr const char* kAccelRank = "AccelConv unsupported rank";
constexpr const char* kAccelExpects = "AccelConv expects x [1,Cin,Tin], w [K,Cout,Cin], bias [Cout]";
constexpr const char* kAccelMismatch = "AccelConv input shape mismatch";

// Six-channel output blocks, rounded up: 13 channels give (13 + 5) / 6 = 3 blocks, and the last
// block holds one channel.
std::int64_t blocks_of(std::int64_t channels) { return (channels + 5) / 6; }

}  // namespace

// Reorders w [S, C, O] so that each tap s and block b own one region of 6*C floats. The region
// holds C rows of `width` consecutive output channels.
void pack_conv_transpose_weights(const float* w, std::int64_t S, std::int64_t C, std::int64_t O,
                                 std::vector<float>& out) {
  const std::int64_t nb = blocks_of(O);
  out.assign(static_cast<std::size_t>(C * S * nb * 6), 0.0f);
  for (std::int64_t s = 0; s < S; ++s) {
    for (std::int64_t b = 0; b < nb; ++b) {
      // The last block may be narrower: O = 13 and b = 2 give min(6, 13 - 12) = 1.
      const std::int64_t width = std::min<std::int64_t>(6, O - 6 * b);
      // The region stride is 6*C even for a narrow block, so a region's offset depends only on s
      // and b. A narrow region leaves zeros at its end.
      float* region = out.data() + (s * nb + b) * 6 * C;
      for (std::int64_t c = 0; c < C; ++c) {
        // Rows inside a region use stride `width`, not 6, so a partial block is packed densely at
        // the start of its region.
        for (std::int64_t k = 0; k < width; ++k) region[c * width + k] = w[(s * C + c) * O + 6 * b + k];
      }
    }
  }
}

// Gives each block b a region of 6*Cin*K floats. Row (ci, k) of that region holds up to six output
// channels gathered from w [K, Cout, Cin], whose innermost extent is Cin.
void pack_accel_conv_weights(const float* w, std::int64_t K, std::int64_t Cout, std::int64_t Cin,
                             std::vector<float>& out) {
  const std::int64_t nb = blocks_of(Cout);
  out.assign(static_cast<std::size_t>(Cin * K * nb * 6), 0.0f);
  for (std::int64_t b = 0; b < nb; ++b) {
    const std::int64_t width = std::min<std::int64_t>(6, Cout - 6 * b);
    float* region = out.data() + b * 6 * Cin * K;
    for (std::int64_t ci = 0; ci < Cin; ++ci) {
      for (std::int64_t k = 0; k < K; ++k) {
        // Element (k, co, ci) of w sits at (k*Cout + co)*Cin + ci, so this gather strides by Cin
        // across the block's channels.
        for (std::int64_t j = 0; j < width; ++j) region[(ci * K + k) * width + j] = w[(k * Cout + 6 * b + j) * Cin + ci];
      }
    }
  }
}

void ConvTransposeOverlapKernel::compute(OrtKernelContext* raw_context) {
  Ort::KernelContext context(raw_context);
  // The inputs are, in order: x, the current-frame taps, the overlap taps, bias and the carried
  // state.
  const auto x = context.GetInput(0), w1 = context.GetInput(1), w2 = context.GetInput(2), bias = context.GetInput(3),
             state = context.GetInput(4);
  const InputShape xs = read_input_shape(x, kTransposeRank), w1s = read_input_shape(w1, kTransposeRank),
                   w2s = read_input_shape(w2, kTransposeRank), bs = read_input_shape(bias, kTransposeRank),
                   ss = read_input_shape(state, kTransposeRank);
  if (xs.rank != 3 || w1s.rank != 3 || w2s.rank != 3 || bs.rank != 1 || ss.rank != 3) {
    throw std::runtime_error(kTransposeExpects);
  }
  // O and S are taken from the state tensor, and the weights are then checked against them.
  const std::int64_t C = xs.dims[1], T = xs.dims[2], O = ss.dims[1], S = ss.dims[2];
  // Shape equality compares the rank and all five extents, so both tap tensors must be [S, C, O].
  if (xs.dims[0] != 1 || ss.dims[0] != 1 || w1s.dims[0] != S || w1s.dims[1] != C || w1s.dims[2] != O || !(w2s == w1s) ||
      bs.dims[0] != O || T < 1 || S < 1 || C < 1 || O < 1) {
    throw std::runtime_error(kTransposeMismatch);
  }
  // Each input frame expands to S output steps, so y has S*T steps and the state keeps one step's
  // worth per channel.
  const std::int64_t y_shape[3] = {1, O, S * T}, state_shape[3] = {1, O, S};
  ConvTransposeOverlapTask task;
  task.y = context.GetOutput(0, y_shape, 3).GetTensorMutableData<float>();
  task.new_state = context.GetOutput(1, state_shape, 3).GetTensorMutableData<float>();
  task.x = x.GetTensorData<float>();
  task.bias = bias.GetTensorData<float>();
  task.state = state.GetTensorData<float>();
  task.C = C;
  task.T = T;
  task.S = S;
  task.O = O;
  const float* w_current = w1.GetTensorData<float>();
  const float* w_overlap = w2.GetTensorData<float>();
  const int level = simd_level();
  // With no vector level, or with S above 16, the output is computed on this thread with no
  // packing.
  if (level == 0 || S > 16) {
    compute_single_thread(task, w_current, w_overlap);
    return;
  }
  // Repacking happens only when the address or the extents differ from the cached key. The key is
  // set after packing completes.
  if (!packed_current_.matches(w_current, S, C, O)) {
    pack_conv_transpose_weights(w_current, S, C, O, packed_current_.data);
    packed_current_.set_key(w_current, S, C, O);
  }
  if (!packed_overlap_.matches(w_overlap, S, C, O)) {
    pack_conv_transpose_weights(w_overlap, S, C, O, packed_overlap_.data);
    packed_overlap_.set_key(w_overlap, S, C, O);
  }
  task.packed_current = packed_current_.data.data();
  task.packed_overlap = packed_overlap_.data.data();
  task.blocks = blocks_of(O);
  // Example: C = 512 gives 196608 / 2048 = 96 steps per tile, so T = 200 gives 3 tiles.
  task.tile = tile_length(C);
  task.tiles = (T + task.tile - 1) / task.tile;
  run_kernel_tasks(raw_context, level == 2 ? conv_transpose_overlap_task_avx2 : conv_transpose_overlap_task_sse2,
                   static_cast<std::size_t>(task.tiles * task.blocks),
                   2.0 * static_cast<double>(S) * static_cast<double>(T) * static_cast<double>(C) * static_cast<double>(O),
                   &task);
}

void ConvTransposeOverlapKernel::compute_single_thread(const ConvTransposeOverlapTask& t, const float* w_current,
                                                       const float* w_overlap) {
  const std::int64_t C = t.C, T = t.T, S = t.S, O = t.O;
  // Transposes x [C, T] into [T, C] so each frame's channels form one row of A for
  // `matmul_accumulate`.
  transposed_.resize(static_cast<std::size_t>(T * C));
  for (std::int64_t c = 0; c < C; ++c) {
    for (std::int64_t s = 0; s < T; ++s) transposed_[static_cast<std::size_t>(s * C + c)] = t.x[c * T + s];
  }
  current_.resize(static_cast<std::size_t>(T * O));
  overlap_.resize(static_cast<std::size_t>(T * O));
  for (std::int64_t s = 0; s < S; ++s) {
    // For tap s, `current_` and `overlap_` become [T, O] products of the frames with that tap's
    // weights. Beta 0 clears the leftovers from the previous tap.
    matmul_accumulate(T, O, C, transposed_.data(), C, w_current + s * C * O, O, 0.0f, current_.data(), O);
    matmul_accumulate(T, O, C, transposed_.data(), C, w_overlap + s * C * O, O, 0.0f, overlap_.data(), O);
    for (std::int64_t o = 0; o < O; ++o) {
      float* y = t.y + o * T * S;
      // Output step 0 adds the carried state where later steps add the previous frame's overlap.
      y[s] = (current_[static_cast<std::size_t>(o)] + t.bias[o]) + t.state[o * S + s];
      // With S = 2, frame `step` writes y positions 2*step + s, combining its current taps with
      // frame step-1's overlap taps.
      for (std::int64_t step = 1; step < T; ++step) {
        y[step * S + s] = (current_[static_cast<std::size_t>(step * O + o)] + t.bias[o]) +
                          overlap_[static_cast<std::size_t>((step - 1) * O + o)];
      }
      // The last frame's overlap taps have no following frame in this call, so they become the
      // next call's state.
      t.new_state[o * S + s] = overlap_[static_cast<std::size_t>((T - 1) * O + o)];
    }
  }
}

void AccelConvKernel::compute(OrtKernelContext* raw_context) {
  Ort::KernelContext context(raw_context);
  const auto x = context.GetInput(0), w = context.GetInput(1), bias = context.GetInput(2);
  const InputShape xs = read_input_shape(x, kAccelRank), ws = read_input_shape(w, kAccelRank),
                   bs = read_input_shape(bias, kAccelRank);
  if (xs.rank != 3 || ws.rank != 3 || bs.rank != 1) throw std::runtime_error(kAccelExpects);
  const std::int64_t Cin = xs.dims[1], Tin = xs.dims[2], K = ws.dims[0], Cout = ws.dims[1];
  // Inputs shorter than the kernel are rejected. Tin = K gives exactly one output step.
  if (xs.dims[0] != 1 || ws.dims[2] != Cin || Cout < 1 || bs.dims[0] != Cout || Cin < 1 || K < 1 || Tin - K < 0) {
    throw std::runtime_error(kAccelMismatch);
  }
  const std::int64_t Tout = Tin - K + 1;
  const std::int64_t y_shape[3] = {1, Cout, Tout};
  AccelConvTask task;
  task.y = context.GetOutput(0, y_shape, 3).GetTensorMutableData<float>();
  task.x = x.GetTensorData<float>();
  task.bias = bias.GetTensorData<float>();
  task.Cin = Cin;
  task.Tin = Tin;
  task.K = K;
  task.Cout = Cout;
  task.Tout = Tout;
  task.elu = elu_;
  const float* weights = w.GetTensorData<float>();
  const int level = simd_level();
  if (level == 0) {
    // Each row starts at its bias. Beta 1 in the loop below then keeps the running sum.
    for (std::int64_t co = 0; co < Cout; ++co) std::fill_n(task.y + co * Tout, Tout, task.bias[co]);
    for (std::int64_t k = 0; k < K; ++k) {
      // Tap k uses x shifted k columns with row stride Tin as B, so y[co][t] += sum over ci of
      // w[k][co][ci] * x[ci][t+k].
      matmul_accumulate(Cout, Tout, Cin, weights + k * Cout * Cin, Cin, task.x + k, Tin, 1.0f, task.y, Tout);
    }
    if (elu_) {
      // ELU runs only after every tap has been added.
      for (std::int64_t i = 0; i < Cout * Tout; ++i) task.y[i] = elu(task.y[i]);
    }
    return;
  }
  if (!packed_.matches(weights, K, Cout, Cin)) {
    pack_accel_conv_weights(weights, K, Cout, Cin, packed_.data);
    packed_.set_key(weights, K, Cout, Cin);
  }
  task.packed = packed_.data.data();
  task.blocks = blocks_of(Cout);
  task.tile = tile_length(Cin);
  // Example: Cin = 256 gives a tile of 192, so Tout = 400 gives 3 tiles.
  task.tiles = (Tout + task.tile - 1) / task.tile;
  run_kernel_tasks(raw_context, level == 2 ? accel_conv_task_avx2 : accel_conv_task_sse2,
                   static_cast<std::size_t>(task.tiles * task.blocks),
                   static_cast<double>(K) * static_cast<double>(Tout) * static_cast<double>(Cout) * static_cast<double>(Cin),
                   &task);
}

}  // namespace pimlet::pocket_tts
