// Complex and real FFT per SIMD build, at the lengths the front ends use: 80 points (turn
// scoring), 256 and 512 points, and the 512-sample real frame (400-sample frames zero-padded).
//
// The peers run in this binary on the same input: FFTW 3 in double on split arrays (our layout)
// and in float on interleaved arrays, both planned with FFTW_MEASURE; FFTW's float r2c for the
// real frame; KissFFT (float) for both. Each of our runs also times itself against every peer in
// alternating short batches and reports the ratio of the fastest batches as "vs_<peer>" (our time
// divided by the peer's, below 1 is faster), so load from other processes hits both sides alike. Pin the process to one
// core (taskset) and use --benchmark_repetitions for stable medians.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/fft_plan.h"
#include "audio/real_fft.h"
#include "audio/simd_level.h"

namespace {

using pimlet::SimdLevel;

const char* level_name(std::int64_t level) { return level == 0 ? "scalar" : level == 1 ? "sse2" : "avx2"; }

bool level_available(benchmark::State& state, std::int64_t level) {
  if (level == 2 && pimlet::cpu_simd_level() != SimdLevel::avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return false;
  }
  state.SetLabel(level_name(level));
  return true;
}

template <class Work>
double batch_seconds(Work& work, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    work();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our time over the peer's, from rounds that each time a short batch of both back to back. Each
// side counts its fastest round: on a shared machine a batch is only ever slowed down (another
// process takes the core, or evicts the caches), so the fastest is the least disturbed.
template <class Ours, class Peer>
double interleaved_ratio(Ours& ours, Peer& peer) {
  // About a fifth of a millisecond per batch, sized from a warm-up batch of each.
  const double one = std::max(batch_seconds(ours, 16), batch_seconds(peer, 16)) / 16;
  const int calls = std::max(1, static_cast<int>(0.0002 / std::max(one, 1e-9)));
  double best_ours = 1e30;
  double best_peer = 1e30;
  for (int round = 0; round < 101; ++round) {
    best_ours = std::min(best_ours, batch_seconds(ours, calls));
    best_peer = std::min(best_peer, batch_seconds(peer, calls));
  }
  return best_ours / best_peer;
}

void fill_complex(std::size_t n, double* re, double* im) {
  for (std::size_t j = 0; j < n; ++j) {
    re[j] = std::sin(0.1 * static_cast<double>(j));
    im[j] = std::cos(0.37 * static_cast<double>(j));
  }
}

// A 400-sample frame as the front ends see it, zero-padded to 512 samples.
std::vector<float> padded_frame() {
  std::vector<float> x(512, 0.0f);
  for (std::size_t t = 0; t < 400; ++t) x[t] = static_cast<float>(std::sin(0.05 * static_cast<double>(t)));
  return x;
}

// FFTW in double on split arrays, the layout of our complex transform.
class FftwSplit {
 public:
  explicit FftwSplit(std::size_t n)
      : ri_(fftw_alloc_real(n)), ii_(fftw_alloc_real(n)), ro_(fftw_alloc_real(n)), io_(fftw_alloc_real(n)) {
    fftw_iodim dim{static_cast<int>(n), 1, 1};
    // Planning with FFTW_MEASURE overwrites the arrays, so they are filled afterwards.
    plan_ = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, ri_, ii_, ro_, io_, FFTW_MEASURE);
    fill_complex(n, ri_, ii_);
  }
  ~FftwSplit() {
    fftw_destroy_plan(plan_);
    for (double* p : {ri_, ii_, ro_, io_}) fftw_free(p);
  }
  FftwSplit(const FftwSplit&) = delete;
  FftwSplit& operator=(const FftwSplit&) = delete;
  void operator()() {
    fftw_execute_split_dft(plan_, ri_, ii_, ro_, io_);
    benchmark::DoNotOptimize(ro_);
  }

 private:
  double *ri_, *ii_, *ro_, *io_;
  fftw_plan plan_;
};

// FFTW in float on interleaved arrays.
class FftwFloat {
 public:
  explicit FftwFloat(std::size_t n) : in_(fftwf_alloc_complex(n)), out_(fftwf_alloc_complex(n)) {
    plan_ = fftwf_plan_dft_1d(static_cast<int>(n), in_, out_, FFTW_FORWARD, FFTW_MEASURE);
    for (std::size_t j = 0; j < n; ++j) {
      in_[j][0] = static_cast<float>(std::sin(0.1 * static_cast<double>(j)));
      in_[j][1] = static_cast<float>(std::cos(0.37 * static_cast<double>(j)));
    }
  }
  ~FftwFloat() {
    fftwf_destroy_plan(plan_);
    fftwf_free(in_);
    fftwf_free(out_);
  }
  FftwFloat(const FftwFloat&) = delete;
  FftwFloat& operator=(const FftwFloat&) = delete;
  void operator()() {
    fftwf_execute(plan_);
    benchmark::DoNotOptimize(out_);
  }

 private:
  fftwf_complex *in_, *out_;
  fftwf_plan plan_;
};

// FFTW's float real-to-complex transform of one 512-sample frame.
class FftwRealFloat {
 public:
  FftwRealFloat() : in_(fftwf_alloc_real(512)), out_(fftwf_alloc_complex(257)) {
    plan_ = fftwf_plan_dft_r2c_1d(512, in_, out_, FFTW_MEASURE);
    const std::vector<float> x = padded_frame();
    std::memcpy(in_, x.data(), 512 * sizeof(float));
  }
  ~FftwRealFloat() {
    fftwf_destroy_plan(plan_);
    fftwf_free(in_);
    fftwf_free(out_);
  }
  FftwRealFloat(const FftwRealFloat&) = delete;
  FftwRealFloat& operator=(const FftwRealFloat&) = delete;
  void operator()() {
    fftwf_execute(plan_);
    benchmark::DoNotOptimize(out_);
  }

 private:
  float* in_;
  fftwf_complex* out_;
  fftwf_plan plan_;
};

class KissComplex {
 public:
  explicit KissComplex(std::size_t n)
      : cfg_(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)), in_(n), out_(n) {
    for (std::size_t j = 0; j < n; ++j) {
      in_[j].r = static_cast<float>(std::sin(0.1 * static_cast<double>(j)));
      in_[j].i = static_cast<float>(std::cos(0.37 * static_cast<double>(j)));
    }
  }
  ~KissComplex() { kiss_fft_free(cfg_); }
  KissComplex(const KissComplex&) = delete;
  KissComplex& operator=(const KissComplex&) = delete;
  void operator()() {
    kiss_fft(cfg_, in_.data(), out_.data());
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  kiss_fft_cfg cfg_;
  std::vector<kiss_fft_cpx> in_, out_;
};

class KissReal {
 public:
  KissReal() : cfg_(kiss_fftr_alloc(512, 0, nullptr, nullptr)), in_(padded_frame()), out_(257) {}
  ~KissReal() { kiss_fft_free(cfg_); }
  KissReal(const KissReal&) = delete;
  KissReal& operator=(const KissReal&) = delete;
  void operator()() {
    kiss_fftr(cfg_, in_.data(), out_.data());
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  kiss_fftr_cfg cfg_;
  std::vector<float> in_;
  std::vector<kiss_fft_cpx> out_;
};

// Our complex transform of one build, called the way FftPlan::transform dispatches it.
class OursComplex {
 public:
  OursComplex(std::size_t n, std::int64_t level)
      : plan_(n), level_(level), in_re_(n), in_im_(n), out_re_(n), out_im_(n) {
    fill_complex(n, in_re_.data(), in_im_.data());
  }
  void operator()() {
    const pimlet::FftStageTable& table = plan_.stage_table();
    const double* twiddles = plan_.stage_twiddles().data();
    if (level_ == 1) {
      pimlet::fft_transform_sse2(table, twiddles, in_re_.data(), in_im_.data(), out_re_.data(), out_im_.data());
    } else if (level_ == 2) {
      pimlet::fft_transform_avx2(table, twiddles, in_re_.data(), in_im_.data(), out_re_.data(), out_im_.data());
    } else {
      pimlet::fft_transform_scalar(plan_, in_re_.data(), in_im_.data(), out_re_.data(), out_im_.data());
    }
    benchmark::DoNotOptimize(out_re_.data());
    benchmark::DoNotOptimize(out_im_.data());
  }

 private:
  pimlet::FftPlan plan_;
  std::int64_t level_;
  std::vector<double> in_re_, in_im_, out_re_, out_im_;
};

// Our real transform of one build. It works in place, so each call first copies the frame in.
class OursReal {
 public:
  explicit OursReal(std::int64_t level) : fft_(9), level_(level), frame_re_(256), frame_im_(256), re_(256), im_(256) {
    const std::vector<float> x = padded_frame();
    for (std::size_t j = 0; j < 256; ++j) {
      frame_re_[j] = x[2 * j];
      frame_im_[j] = x[2 * j + 1];
    }
  }
  void operator()() {
    std::memcpy(re_.data(), frame_re_.data(), 256 * sizeof(float));
    std::memcpy(im_.data(), frame_im_.data(), 256 * sizeof(float));
    const pimlet::FftPlan& plan = fft_.plan();
    if (level_ == 1) {
      pimlet::real_fft_forward_sse2(plan.stage_table(), plan.stage_twiddles().data(), fft_.post_twiddles_split().data(),
                                    re_.data(), im_.data());
    } else if (level_ == 2) {
      pimlet::real_fft_forward_avx2(plan.stage_table(), plan.stage_twiddles().data(), fft_.post_twiddles_split().data(),
                                    re_.data(), im_.data());
    } else {
      pimlet::real_fft_forward_scalar(fft_, re_.data(), im_.data());
    }
    benchmark::DoNotOptimize(re_.data());
    benchmark::DoNotOptimize(im_.data());
  }

 private:
  pimlet::RealFft fft_;
  std::int64_t level_;
  std::vector<float> frame_re_, frame_im_, re_, im_;
};

template <class Work>
void run(benchmark::State& state, Work& work) {
  for (auto _ : state) {
    work();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void complex_fft(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::int64_t level = state.range(1);
  if (!level_available(state, level)) return;
  OursComplex ours(n, level);
  run(state, ours);
  FftwSplit fftw_split(n);
  FftwFloat fftw_float(n);
  KissComplex kiss(n);
  state.counters["vs_fftw_split"] = interleaved_ratio(ours, fftw_split);
  state.counters["vs_fftw_float"] = interleaved_ratio(ours, fftw_float);
  state.counters["vs_kissfft"] = interleaved_ratio(ours, kiss);
}
BENCHMARK(complex_fft)->ArgsProduct({{80, 256, 512}, {0, 1, 2}})->ArgNames({"n", "level"});

void real_fft_512(benchmark::State& state) {
  const std::int64_t level = state.range(0);
  if (!level_available(state, level)) return;
  OursReal ours(level);
  run(state, ours);
  FftwRealFloat fftw;
  KissReal kiss;
  state.counters["vs_fftw_r2c"] = interleaved_ratio(ours, fftw);
  state.counters["vs_kissfft_r"] = interleaved_ratio(ours, kiss);
}
BENCHMARK(real_fft_512)->Arg(0)->Arg(1)->Arg(2)->ArgName("level");

// The peers on their own, for their absolute times.
void fftw_split_complex(benchmark::State& state) {
  FftwSplit work(static_cast<std::size_t>(state.range(0)));
  run(state, work);
}
BENCHMARK(fftw_split_complex)->Arg(80)->Arg(256)->Arg(512)->ArgName("n");

void fftw_float_complex(benchmark::State& state) {
  FftwFloat work(static_cast<std::size_t>(state.range(0)));
  run(state, work);
}
BENCHMARK(fftw_float_complex)->Arg(80)->Arg(256)->Arg(512)->ArgName("n");

void kissfft_complex(benchmark::State& state) {
  KissComplex work(static_cast<std::size_t>(state.range(0)));
  run(state, work);
}
BENCHMARK(kissfft_complex)->Arg(80)->Arg(256)->Arg(512)->ArgName("n");

void fftw_float_r2c_512(benchmark::State& state) {
  FftwRealFloat work;
  run(state, work);
}
BENCHMARK(fftw_float_r2c_512);

void kissfft_real_512(benchmark::State& state) {
  KissReal work;
  run(state, work);
}
BENCHMARK(kissfft_real_512);

}  // namespace
