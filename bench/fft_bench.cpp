// Complex and real FFT per SIMD build, at the lengths the front ends use: 80 points (turn
// scoring), 256 and 512 points, and the 512-sample real frame (400-sample frames zero-padded).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/fft_plan.h"
#include "audio/real_fft.h"
#include "audio/simd_level.h"

namespace {

using pimlet::SimdLevel;

const char* level_name(std::int64_t level) {
  return level == 0 ? "scalar" : level == 1 ? "sse2" : "avx2";
}

bool level_available(benchmark::State& state, std::int64_t level) {
  if (level == 2 && pimlet::cpu_simd_level() != SimdLevel::avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return false;
  }
  state.SetLabel(level_name(level));
  return true;
}

void complex_fft(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::int64_t level = state.range(1);
  if (!level_available(state, level)) return;
  const pimlet::FftPlan plan(n);
  std::vector<double> in_re(n), in_im(n), out_re(n), out_im(n);
  for (std::size_t j = 0; j < n; ++j) {
    in_re[j] = std::sin(0.1 * static_cast<double>(j));
    in_im[j] = std::cos(0.37 * static_cast<double>(j));
  }
  const pimlet::FftStageTable& table = plan.stage_table();
  const double* twiddles = plan.stage_twiddles().data();
  const double* ir = in_re.data();
  const double* ii = in_im.data();
  double* orr = out_re.data();
  double* oi = out_im.data();
  for (auto _ : state) {
    if (level == 1) {
      pimlet::fft_transform_sse2(table, twiddles, ir, ii, orr, oi);
    } else if (level == 2) {
      pimlet::fft_transform_avx2(table, twiddles, ir, ii, orr, oi);
    } else {
      pimlet::fft_transform_scalar(plan, ir, ii, orr, oi);
    }
    benchmark::DoNotOptimize(out_re.data());
    benchmark::DoNotOptimize(out_im.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(complex_fft)->ArgsProduct({{80, 256, 512}, {0, 1, 2}})->ArgNames({"n", "level"});

void real_fft_512(benchmark::State& state) {
  const std::int64_t level = state.range(0);
  if (!level_available(state, level)) return;
  const pimlet::RealFft fft(9);
  // A 400-sample frame split into 200 pairs, the pairs 200..255 zero, as the front ends pad it.
  std::vector<float> frame_re(256, 0.0f), frame_im(256, 0.0f);
  for (std::size_t j = 0; j < 200; ++j) {
    frame_re[j] = static_cast<float>(std::sin(0.05 * static_cast<double>(2 * j)));
    frame_im[j] = static_cast<float>(std::sin(0.05 * static_cast<double>(2 * j + 1)));
  }
  std::vector<float> re(256), im(256);
  const pimlet::FftPlan& plan = fft.plan();
  for (auto _ : state) {
    re = frame_re;  // the transform works in place
    im = frame_im;
    if (level == 1) {
      pimlet::real_fft_forward_sse2(plan.stage_table(), plan.stage_twiddles().data(),
                                    fft.post_twiddles_split().data(), re.data(), im.data());
    } else if (level == 2) {
      pimlet::real_fft_forward_avx2(plan.stage_table(), plan.stage_twiddles().data(),
                                    fft.post_twiddles_split().data(), re.data(), im.data());
    } else {
      pimlet::real_fft_forward_scalar(fft, re.data(), im.data());
    }
    benchmark::DoNotOptimize(re.data());
    benchmark::DoNotOptimize(im.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(real_fft_512)->Arg(0)->Arg(1)->Arg(2)->ArgName("level");

}  // namespace
