// The float, exponential/logarithm and packed matrix kernels at each SIMD build (argument "level":
// 0 scalar, 1 SSE2, 2 AVX2) on the shapes their callers use. Each run also times the scalar build of
// the same work in this process and reports the ratio as "vs_scalar".
//
// The peer of every kernel is a plain loop doing the same work the obvious way (libm for the
// exponential, tanh and logarithm; an unpacked row-major matrix for the product), in this file,
// which is built with -O3. Levels 0 and 1 race the baseline build of the loop, level 2 its AVX2
// build; "vs_reference" is our time divided by the loop's (below 1 is faster), from the fastest of
// many alternating short batches of each, so load from other processes hits both sides alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "audio/exp_log_kernels.h"
#include "audio/float_kernels.h"
#include "audio/packed_matrix.h"
#include "audio/simd_kernel_table.h"
#include "audio/simd_level.h"
#include "bench/simd_level_run.h"

// The plain loops, defined twice: once for the x86-64 baseline and once for AVX2. Only C library
// calls and built-in operations, so the AVX2 copies instantiate nothing that the linker could
// merge into baseline code.
#define PIMLET_REFERENCE_LOOPS                                                                                        \
  void complex_magnitude(const float* re, const float* im, float* out, int n) {                                       \
    for (int i = 0; i < n; ++i) {                                                                                     \
      const double r = re[i], m = im[i];                                                                              \
      out[i] = static_cast<float>(sqrt(r * r + m * m));                                                               \
    }                                                                                                                 \
  }                                                                                                                   \
  void log_mel_steps(const float* src, float* out, int n) {                                                           \
    for (int i = 0; i < n; ++i) out[i] = src[i] < 1e-10f ? 1e-10f : src[i];                                           \
    float top = out[0];                                                                                               \
    for (int i = 1; i < n; ++i) top = out[i] > top ? out[i] : top;                                                    \
    for (int i = 0; i < n; ++i) out[i] = out[i] < top - 8.0f ? top - 8.0f : out[i];                                   \
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(out[i] * 0.25 + 1.0);                                     \
  }                                                                                                                   \
  float sum(const float* x, int n) {                                                                                  \
    float s = 0.0f;                                                                                                   \
    for (int i = 0; i < n; ++i) s += x[i];                                                                            \
    return s;                                                                                                         \
  }                                                                                                                   \
  void lstm_gate_steps(float* gates, float* cell) {                                                                   \
    for (int j = 0; j < 512; ++j) {                                                                                   \
      if (j < 256 || j >= 384) gates[j] = 1.0f / (expf(-gates[j]) + 1.0f);                                            \
    }                                                                                                                 \
    for (int j = 0; j < 128; ++j) {                                                                                   \
      cell[j] = static_cast<float>(static_cast<double>(gates[256 + j]) * gates[j] + gates[128 + j] * cell[j]);        \
    }                                                                                                                 \
  }                                                                                                                   \
  void exp_loop(const float* src, float* dst, int n) {                                                                \
    for (int i = 0; i < n; ++i) dst[i] = expf(src[i]);                                                                \
  }                                                                                                                   \
  void tanh_loop(const float* src, float* dst, int n) {                                                               \
    for (int i = 0; i < n; ++i) dst[i] = tanhf(src[i]);                                                               \
  }                                                                                                                   \
  void log10_loop(const float* src, float* dst, int n) {                                                              \
    for (int i = 0; i < n; ++i) dst[i] = log10f(src[i]);                                                              \
  }                                                                                                                   \
  double log10_floor_strided(const double* values, double floor, float* out, int stride, int n, double running_max) { \
    for (int i = 0; i < n; ++i) {                                                                                     \
      const double l = ::log10(values[i] > floor ? values[i] : floor);                                                \
      out[i * stride] = static_cast<float>(l);                                                                        \
      running_max = l > running_max ? l : running_max;                                                                \
    }                                                                                                                 \
    return running_max;                                                                                               \
  }                                                                                                                   \
  /* Y = alpha*W*X + beta*Y with W row-major (M x K), X (K x N), Y (M x N). */                                        \
  void gemm(const float* w, int m, int k, int n, float alpha, const float* x, float beta, float* y) {                 \
    for (int r = 0; r < m; ++r) {                                                                                     \
      for (int c = 0; c < n; ++c) {                                                                                   \
        double acc = 0.0;                                                                                             \
        for (int i = 0; i < k; ++i) acc += static_cast<double>(w[r * k + i]) * x[i * n + c];                          \
        double v = alpha * acc;                                                                                       \
        if (beta != 0.0f) v += static_cast<double>(beta) * y[r * n + c];                                              \
        y[r * n + c] = static_cast<float>(v);                                                                         \
      }                                                                                                               \
    }                                                                                                                 \
  }                                                                                                                   \
  float dot128(const float* a, const float* b) {                                                                      \
    double s = 0.0;                                                                                                   \
    for (int i = 0; i < 128; ++i) s += static_cast<double>(a[i]) * b[i];                                              \
    return static_cast<float>(s);                                                                                     \
  }

namespace {
namespace reference_baseline {
// Baseline copy of the loops, compiled for the file's default target.
PIMLET_REFERENCE_LOOPS
}  // namespace reference_baseline

#pragma GCC push_options
#pragma GCC target("avx2")
namespace reference_avx2 {
// The same loops again under target("avx2"), where the compiler may vectorize with AVX2; only
// level 2 races this copy.
PIMLET_REFERENCE_LOOPS
}  // namespace reference_avx2
#pragma GCC pop_options
}  // namespace
#undef PIMLET_REFERENCE_LOOPS

namespace pimlet {
namespace {

// A fixed seed gives every run and every level the same inputs, so the timings compare like with
// like.
std::vector<float> random_floats(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Any level other than 1 or 2 selects the scalar build; the same mapping holds in the three
// helpers below.
const FloatKernels& floats_at(int level) {
  return level == 1 ? float_kernels_sse2 : level == 2 ? float_kernels_avx2 : float_kernels_scalar;
}
const ExpLogKernels& exp_log_at(int level) {
  return level == 1 ? exp_log_kernels_sse2 : level == 2 ? exp_log_kernels_avx2 : exp_log_kernels_scalar;
}
const SimdKernelTable& table_at(int level) {
  return level == 1 ? simd_kernel_table_sse2 : level == 2 ? simd_kernel_table_avx2 : simd_kernel_table_scalar;
}
packed_gemm* gemm_at(int level) {
  return level == 1 ? packed_gemm_sse2 : level == 2 ? packed_gemm_avx2 : packed_gemm_scalar;
}

// Fastest of many alternating short batches of each: our time over the reference loop's.
double vs_reference(const std::function<void()>& ours, const std::function<void()>& reference) {
  using clock = std::chrono::steady_clock;
  // Times calls runs of work. ClobberMemory after each run stops the compiler from merging or
  // dropping the repeated stores.
  const auto batch = [](const std::function<void()>& work, int calls) {
    const auto start = clock::now();
    for (int i = 0; i < calls; ++i) {
      work();
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(clock::now() - start).count();
  };
  // Estimated time of one call: the slower of the two sides over 4 calls each, divided by 4.
  const double one = std::max(batch(ours, 4), batch(reference, 4)) / 4;
  // Sizes each batch to about 0.2 ms of the slower side. Example: one = 10 µs gives 20 calls;
  // anything over 0.2 ms gives 1. The 1e-9 floor prevents dividing by zero.
  const int calls = std::max(1, static_cast<int>(0.0002 / std::max(one, 1e-9)));
  double best_ours = 1e30;
  double best_reference = 1e30;
  // 61 alternating rounds. Taking each side's minimum discards rounds slowed by other load, and
  // alternating exposes both sides to the same conditions.
  for (int round = 0; round < 61; ++round) {
    best_ours = std::min(best_ours, batch(ours, calls));
    best_reference = std::min(best_reference, batch(reference, calls));
  }
  // Below 1 means our kernel was faster than the plain loop.
  return best_ours / best_reference;
}

// Runs work(level) under the benchmark loop, then reports the scalar/this-level time ratio and
// this level's time over the reference loop's (reference(true): its AVX2 build, for level 2).
void run_at_level(benchmark::State& state, const std::function<void(int level)>& work,
                  const std::function<void(bool avx2)>& reference) {
  // When bench::run_at_level returns false, no reference ratio is reported for this run.
  if (!bench::run_at_level(state, work)) return;
  const int level = static_cast<int>(state.range(0));
  // Levels 0 and 1 race the baseline loop and level 2 the AVX2 loop, so each kernel is compared
  // with code built for the same instruction set.
  state.counters["vs_reference"] = vs_reference([&] { work(level); }, [&] { reference(level == 2); });
}

// The reference loop of the build that level 2 (avx2) or levels 0 and 1 race.
#define REF(avx2, name) ((avx2) ? reference_avx2::name : reference_baseline::name)

void BM_complex_magnitude_128(benchmark::State& state) {
  // 128 complex values from two seeds. The reference writes to ref_out so it never touches the
  // kernel's output.
  const auto re = random_floats(128, -1, 1, 1), im = random_floats(128, -1, 1, 2);
  std::vector<float> out(128);
  std::vector<float> ref_out(128);
  run_at_level(
      state, [&](int level) { floats_at(level).complex_magnitude_f32(re.data(), im.data(), out.data(), 128); },
      [&](bool avx2) {
        REF(avx2, complex_magnitude)
        (re.data(), im.data(), ref_out.data(), 128);
      });
}

void BM_log_mel_steps_4096(benchmark::State& state) {
  // The ear's front end over one batch: clamp, maximum, floor clamp, affine.
  const auto src = random_floats(4096, 1e-12f, 10.0f, 3);
  // Separate buffers: every kernel call rewrites out from src, and the reference does the same
  // with ref_out.
  std::vector<float> out(4096), ref_out(4096);
  run_at_level(
      state,
      [&](int level) {
        const FloatKernels& k = floats_at(level);
        // An upper bound of 3.4e38, close to the largest float, makes this clamp a floor at 1e-10
        // only.
        k.clamp_f32(src.data(), 1e-10f, 3.4e38f, out.data(), 4096);
        const float top = k.max_f32(out.data(), 4096);
        // Second floor: nothing may sit more than 8 below the maximum, matching the reference
        // loop's third pass.
        k.clamp_f32(out.data(), top - 8.0f, 3.4e38f, out.data(), 4096);
        k.affine_f32(out.data(), 0.25f, 1.0f, out.data(), 4096);
      },
      [&](bool avx2) {
        REF(avx2, log_mel_steps)
        (src.data(), ref_out.data(), 4096);
      });
}

void BM_sum_pairwise_128000(benchmark::State& state) {
  // 128,000 values in [-1, 1]. The reference is a sequential float sum, so its result can differ
  // from the pairwise one; only time is compared.
  const auto x = random_floats(128000, -1, 1, 4);
  run_at_level(
      state, [&](int level) { benchmark::DoNotOptimize(table_at(level).sum_pairwise(x.data(), x.size())); },
      [&](bool avx2) { benchmark::DoNotOptimize(REF(avx2, sum)(x.data(), static_cast<int>(x.size()))); });
}

void BM_lstm_gate_steps(benchmark::State& state) {
  // The fused VAD gate steps around the exponential: negate, exp, sigmoid, cell update.
  auto gates = random_floats(512, -3, 3, 5);
  // Gates span [-3, 3], cell values [-1, 1]. Both sides update their own copies in place on every
  // call, so later calls run on the changed values.
  auto cell = random_floats(128, -1, 1, 6);
  // 384 slots: the reference applies the sigmoid to gates 0..255 and 384..511, which is 384 of the
  // 512.
  std::vector<float> e(384);
  auto ref_gates = gates, ref_cell = cell;
  run_at_level(
      state,
      [&](int level) {
        const SimdKernelTable& t = table_at(level);
        // Negation, exp and sigmoid split the reference's 1/(expf(-g) + 1) into three kernel calls
        // over the same 384 gates.
        t.lstm_negate_gates(gates.data(), e.data());
        exp_log_at(level).exp_f32(e.data(), e.data(), 384);
        t.lstm_sigmoid_gates(e.data(), gates.data());
        t.lstm_cell_update(gates.data(), cell.data());
      },
      [&](bool avx2) {
        REF(avx2, lstm_gate_steps)
        (ref_gates.data(), ref_cell.data());
      });
}

void BM_exp_f32_384(benchmark::State& state) {
  // Inputs in [-20, 20], so expf results stay within float range at both ends.
  const auto src = random_floats(384, -20, 20, 7);
  std::vector<float> out(384), ref_out(384);
  run_at_level(
      state, [&](int level) { exp_log_at(level).exp_f32(src.data(), out.data(), 384); },
      [&](bool avx2) {
        REF(avx2, exp_loop)
        (src.data(), ref_out.data(), 384);
      });
}

void BM_tanh_f32_128(benchmark::State& state) {
  const auto src = random_floats(128, -4, 4, 8);
  std::vector<float> out(128), ref_out(128);
  run_at_level(
      state, [&](int level) { exp_log_at(level).tanh_f32(src.data(), out.data(), 128); },
      [&](bool avx2) {
        REF(avx2, tanh_loop)
        (src.data(), ref_out.data(), 128);
      });
}

void BM_log10_f32_4096(benchmark::State& state) {
  // Positive inputs only, from 1e-10 up to 100, so every log10f is finite.
  const auto src = random_floats(4096, 1e-10f, 100.0f, 9);
  std::vector<float> out(4096), ref_out(4096);
  run_at_level(
      state, [&](int level) { exp_log_at(level).log10_f32(src.data(), out.data(), 4096); },
      [&](bool avx2) {
        REF(avx2, log10_loop)
        (src.data(), ref_out.data(), 4096);
      });
}

void BM_log10_floor_strided_80(benchmark::State& state) {
  std::vector<double> values(80);
  // values[i] = 10^(i/8 - 6). Example: i = 0 gives 1e-6 and i = 79 gives 10^3.875, so every value
  // stays above the 1e-10 floor.
  for (int i = 0; i < 80; ++i) values[i] = std::pow(10.0, i / 8.0 - 6.0);
  // Outputs go to every 800th float, 80 of them, so each buffer holds 80 * 800 = 64,000 floats.
  std::vector<float> out(80 * 800), ref_out(80 * 800);
  run_at_level(
      state,
      [&](int level) {
        // A starting maximum of -1e100 lies below any log10 reached here, so the returned maximum
        // comes from the data.
        benchmark::DoNotOptimize(
            exp_log_at(level).log10_floor_strided(values.data(), 1e-10, out.data(), 800, 80, -1e100));
      },
      [&](bool avx2) {
        benchmark::DoNotOptimize(REF(avx2, log10_floor_strided)(values.data(), 1e-10, ref_out.data(), 800, 80, -1e100));
      });
}

// The voice-activity products: (M, K, N, beta).
void BM_packed_gemm(benchmark::State& state) {
  // range(0) is the level, read by run_at_level; ranges 1 to 4 are M, K, N and beta.
  const std::uint64_t m = state.range(1), k = state.range(2), n = state.range(3);
  // Beta is 0 or 1. With 0 the reference skips reading y, and with 1 both sides add the previous
  // y.
  const float beta = static_cast<float>(state.range(4));
  const auto w = random_floats(m * k, -0.1f, 0.1f, 10), x = random_floats(k * n, -1, 1, 11);
  // Packs W, M x K with leading dimension K, once outside the timed loop.
  const PackedMatrix packed(w.data(), m, k, k);
  // y starts at 0.5 on both sides. With beta 1 each call adds W X onto the last result, so the
  // values drift across iterations.
  std::vector<float> y(m * n, 0.5f), ref_y(m * n, 0.5f);
  // The reference loops take int sizes.
  const int mi = static_cast<int>(m), ki = static_cast<int>(k), ni = static_cast<int>(n);
  run_at_level(
      state, [&](int level) { gemm_at(level)(packed.data.data(), m, k, n, 1.0f, x.data(), n, beta, y.data(), n); },
      [&](bool avx2) {
        REF(avx2, gemm)
        (w.data(), mi, ki, ni, 1.0f, x.data(), beta, ref_y.data());
      });
}

void BM_dot128(benchmark::State& state) {
  // Both sides read the same two 128-element vectors from fixed seeds.
  const auto a = random_floats(128, -1, 1, 12), b = random_floats(128, -1, 1, 13);
  // One routine serves every level; the ratio stays near 1.
  run_at_level(
      state, [&](int) { benchmark::DoNotOptimize(dot128(a.data(), b.data())); },
      [&](bool avx2) { benchmark::DoNotOptimize(REF(avx2, dot128)(a.data(), b.data())); });
}

void levels(benchmark::internal::Benchmark* b) {
  b->ArgName("level");
  // Registers levels 0, 1 and 2 as the single argument.
  for (int level = 0; level <= 2; ++level) b->Arg(level);
}

void gemm_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"level", "M", "K", "N", "beta"});
  // Each row is M, K, N, beta; four shapes at three levels make 12 runs.
  const std::int64_t shapes[][4] = {{128, 387, 4, 0}, {64, 384, 2, 0}, {64, 192, 1, 0}, {512, 256, 1, 1}};
  for (const auto& s : shapes) {
    for (int level = 0; level <= 2; ++level) b->Args({level, s[0], s[1], s[2], s[3]});
  }
}

// Every benchmark except the matrix product runs once per level.
BENCHMARK(BM_complex_magnitude_128)->Apply(levels);
BENCHMARK(BM_log_mel_steps_4096)->Apply(levels);
BENCHMARK(BM_sum_pairwise_128000)->Apply(levels);
BENCHMARK(BM_lstm_gate_steps)->Apply(levels);
BENCHMARK(BM_exp_f32_384)->Apply(levels);
BENCHMARK(BM_tanh_f32_128)->Apply(levels);
BENCHMARK(BM_log10_f32_4096)->Apply(levels);
BENCHMARK(BM_log10_floor_strided_80)->Apply(levels);
// The matrix product runs once per shape and level, with the level as its first argument.
BENCHMARK(BM_packed_gemm)->Apply(gemm_shapes);
BENCHMARK(BM_dot128)->Apply(levels);

#undef REF

}  // namespace
}  // namespace pimlet
