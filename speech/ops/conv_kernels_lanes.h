/*
 * Computes both convolution operators one task at a time, each task covering a block of up to six
 * output channels and a tile of time steps, over whatever Lanes type the including file defines.
 * The two entry points decode a task index into block b and steps [t0, t1), then switch on the
 * block's channel count so the channel loops have compile-time widths. Each task covers its tile
 * in groups of two vectors, then one vector, then single steps, and every path sums products in
 * the same input-channel order. Tasks write disjoint output ranges and only read the shared
 * inputs.
 */
#pragma once

// The vector tasks of the convolution operators, written once over a lane type that each build's
// translation unit defines (4 SSE2 lanes, 8 AVX2 lanes) inside an unnamed namespace. Included only by
// those translation units, after their target pragma. Products are rounded before they are added.

#include <algorithm>

#include "speech/ops/conv_kernels.h"
#include "speech/ops/kernel_tasks.h"

namespace pimlet::pocket_tts {
namespace {

// Sums of one group of G vectors of steps for the W channels of a block, DecoderConvTransposeOverlap.
template <int W, int G>
void transpose_group(const ConvTransposeOverlapTask& t, std::int64_t b, std::int64_t step, float (*carry)[6]) {
  constexpr int L = Lanes::kWidth;
  const std::int64_t C = t.C, T = t.T, S = t.S, nb = t.blocks;
  for (std::int64_t s = 0; s < S; ++s) {
    typename Lanes::Vec a[W][G], o[W][G];
    for (int k = 0; k < W; ++k) {
      for (int g = 0; g < G; ++g) a[k][g] = o[k][g] = Lanes::zero();
    }
    // Weights for sub-position s and block b start at (s*blocks + b)*6*C and are read in rows of W
    // per input channel.
    const float* w1 = t.packed_current + (s * nb + b) * 6 * C;
    const float* w2 = t.packed_overlap + (s * nb + b) * 6 * C;
    for (std::int64_t c = 0; c < C; ++c) {
      typename Lanes::Vec xv[G];
      // Loads G*L consecutive steps of channel c; callers guarantee the tile still holds that many
      // steps.
      for (int g = 0; g < G; ++g) xv[g] = Lanes::load(t.x + c * T + step + g * L);
      for (int k = 0; k < W; ++k) {
        const auto p = Lanes::broadcast(w1[c * W + k]), q = Lanes::broadcast(w2[c * W + k]);
        for (int g = 0; g < G; ++g) {
          a[k][g] = Lanes::add(a[k][g], Lanes::mul(xv[g], p));
          o[k][g] = Lanes::add(o[k][g], Lanes::mul(xv[g], q));
        }
      }
    }
    for (int k = 0; k < W; ++k) {
      float av[G * L], ov[G * L];
      for (int g = 0; g < G; ++g) {
        Lanes::store(av + g * L, a[k][g]);
        Lanes::store(ov + g * L, o[k][g]);
      }
      const std::int64_t ch = 6 * b + k;
      const float bias = t.bias[ch];
      float* y = t.y + ch * T * S;
      for (int i = 0; i < G * L; ++i) {
        // Step step+i is bias plus its current product plus the overlap of step+i-1: the carry for
        // i = 0, lane i-1 of ov otherwise. With L = 8 and G = 2, ov[15] becomes the next carry.
        y[(step + i) * S + s] = (av[i] + bias) + (i == 0 ? carry[s][k] : ov[i - 1]);
      }
      carry[s][k] = ov[G * L - 1];
    }
  }
}

// One step done alone, in the same order.
template <int W>
void transpose_step(const ConvTransposeOverlapTask& t, std::int64_t b, std::int64_t step, float (*carry)[6]) {
  const std::int64_t C = t.C, T = t.T, S = t.S, nb = t.blocks;
  for (std::int64_t s = 0; s < S; ++s) {
    const float* w1 = t.packed_current + (s * nb + b) * 6 * C;
    const float* w2 = t.packed_overlap + (s * nb + b) * 6 * C;
    for (int k = 0; k < W; ++k) {
      float a = 0.0f, o = 0.0f;
      for (std::int64_t c = 0; c < C; ++c) {
        const float xv = t.x[c * T + step];
        const float pa = xv * w1[c * W + k], po = xv * w2[c * W + k];
        a += pa;
        o += po;
      }
      const std::int64_t ch = 6 * b + k;
      // Grouped as (a + bias) + carry, as in transpose_group, so both paths round alike.
      t.y[ch * T * S + step * S + s] = (a + t.bias[ch]) + carry[s][k];
      carry[s][k] = o;
    }
  }
}

template <int W>
void transpose_task(const ConvTransposeOverlapTask& t, std::int64_t b, std::int64_t t0, std::int64_t t1) {
  constexpr int L = Lanes::kWidth;
  const std::int64_t C = t.C, T = t.T, S = t.S, nb = t.blocks;
  // Room for S up to 16 sub-positions and six channels.
  float carry[16][6];
  for (std::int64_t s = 0; s < S; ++s) {
    for (int k = 0; k < W; ++k) {
      const std::int64_t ch = 6 * b + k;
      // The first tile continues from the stored state, indexed [channel, S].
      if (t0 == 0) {
        carry[s][k] = t.state[ch * S + s];
      } else {
        // The overlap of the step before the tile, from x: tasks share nothing.
        const float* w2 = t.packed_overlap + (s * nb + b) * 6 * C;
        float o = 0.0f;
        for (std::int64_t c = 0; c < C; ++c) {
          const float p = t.x[c * T + t0 - 1] * w2[c * W + k];
          o += p;
        }
        carry[s][k] = o;
      }
    }
  }
  std::int64_t step = t0;
  // With L = 8, a 30-step tile runs one two-vector group (16), one one-vector group (8) and then 6
  // single steps.
  while (t1 - step >= L) {
    if (t1 - step >= 2 * L) {
      transpose_group<W, 2>(t, b, step, carry);
      step += 2 * L;
    } else {
      transpose_group<W, 1>(t, b, step, carry);
      step += L;
    }
  }
  for (; step < t1; ++step) transpose_step<W>(t, b, step, carry);
  // Only the tile reaching T saves its last overlap as the new state, owed to the first step of
  // the next call.
  if (t0 + t.tile >= T) {
    for (std::int64_t s = 0; s < S; ++s) {
      for (int k = 0; k < W; ++k) t.new_state[(6 * b + k) * S + s] = carry[s][k];
    }
  }
}

inline void conv_transpose_overlap_task_lanes(void* record, std::size_t i) {
  const auto& t = *static_cast<const ConvTransposeOverlapTask*>(record);
  const auto index = static_cast<std::int64_t>(i);
  // With blocks = 3, task 7 is block 1 over the third tile.
  const std::int64_t b = index % t.blocks, t0 = index / t.blocks * t.tile, t1 = std::min(t0 + t.tile, t.T);
  // Block b covers channels 6b to 6b+5; a last partial block gets fewer: O = 14 with b = 2 gives W
  // = 2.
  switch (std::min<std::int64_t>(6, t.O - 6 * b)) {
    case 1: transpose_task<1>(t, b, t0, t1); break;
    case 2: transpose_task<2>(t, b, t0, t1); break;
    case 3: transpose_task<3>(t, b, t0, t1); break;
    case 4: transpose_task<4>(t, b, t0, t1); break;
    case 5: transpose_task<5>(t, b, t0, t1); break;
    default: transpose_task<6>(t, b, t0, t1); break;
  }
}

// AccelConv: G vectors of steps for the W channels of a block, from the bias over ci then k.
template <int W, int G>
void accel_group(const AccelConvTask& t, std::int64_t b, std::int64_t step) {
  constexpr int L = Lanes::kWidth;
  typename Lanes::Vec acc[W][G];
  for (int j = 0; j < W; ++j) {
    // Accumulators start at the bias, as accel_step does, so both paths add the bias first.
    for (int g = 0; g < G; ++g) acc[j][g] = Lanes::broadcast(t.bias[6 * b + j]);
  }
  const float* w = t.packed + b * 6 * t.Cin * t.K;
  for (std::int64_t ci = 0; ci < t.Cin; ++ci) {
    for (std::int64_t k = 0; k < t.K; ++k) {
      // Tap k reads x at step + k, a stride-one convolution without padding, so Tin must reach
      // Tout + K - 1.
      const float* x = t.x + ci * t.Tin + step + k;
      typename Lanes::Vec xv[G];
      for (int g = 0; g < G; ++g) xv[g] = Lanes::load(x + g * L);
      const float* row = w + (ci * t.K + k) * W;
      for (int j = 0; j < W; ++j) {
        const auto p = Lanes::broadcast(row[j]);
        for (int g = 0; g < G; ++g) acc[j][g] = Lanes::add(acc[j][g], Lanes::mul(xv[g], p));
      }
    }
  }
  for (int j = 0; j < W; ++j) {
    for (int g = 0; g < G; ++g) Lanes::store(t.y + (6 * b + j) * t.Tout + step + g * L, acc[j][g]);
  }
}

template <int W>
void accel_step(const AccelConvTask& t, std::int64_t b, std::int64_t step) {
  const float* w = t.packed + b * 6 * t.Cin * t.K;
  for (int j = 0; j < W; ++j) {
    float v = t.bias[6 * b + j];
    for (std::int64_t ci = 0; ci < t.Cin; ++ci) {
      for (std::int64_t k = 0; k < t.K; ++k) {
        const float p = t.x[ci * t.Tin + step + k] * w[(ci * t.K + k) * W + j];
        v += p;
      }
    }
    t.y[(6 * b + j) * t.Tout + step] = v;
  }
}

template <int W>
void accel_task(const AccelConvTask& t, std::int64_t b, std::int64_t t0, std::int64_t t1) {
  constexpr int L = Lanes::kWidth;
  std::int64_t step = t0;
  // Two-vector groups while they fit, then at most one one-vector group, then single steps.
  for (; t1 - step >= 2 * L; step += 2 * L) accel_group<W, 2>(t, b, step);
  if (t1 - step >= L) {
    accel_group<W, 1>(t, b, step);
    step += L;
  }
  for (; step < t1; ++step) accel_step<W>(t, b, step);
  // ELU runs after the whole tile is summed, over only this task's channels and steps.
  if (t.elu) {
    for (int j = 0; j < W; ++j) {
      float* y = t.y + (6 * b + j) * t.Tout;
      for (std::int64_t s = t0; s < t1; ++s) y[s] = elu(y[s]);
    }
  }
}

inline void accel_conv_task_lanes(void* record, std::size_t i) {
  const auto& t = *static_cast<const AccelConvTask*>(record);
  const auto index = static_cast<std::int64_t>(i);
  // Same index decoding as the transpose task, bounded by Tout.
  const std::int64_t b = index % t.blocks, t0 = index / t.blocks * t.tile, t1 = std::min(t0 + t.tile, t.Tout);
  switch (std::min<std::int64_t>(6, t.Cout - 6 * b)) {
    case 1: accel_task<1>(t, b, t0, t1); break;
    case 2: accel_task<2>(t, b, t0, t1); break;
    case 3: accel_task<3>(t, b, t0, t1); break;
    case 4: accel_task<4>(t, b, t0, t1); break;
    case 5: accel_task<5>(t, b, t0, t1); break;
    default: accel_task<6>(t, b, t0, t1); break;
  }
}

}  // namespace
}  // namespace pimlet::pocket_tts
