#pragma once
// The butterflies, radix passes and real-FFT post-step shared by the scalar, SSE2 and AVX2 builds.
//
// Included only by the translation units of those builds, after any target pragma. Everything here
// sits in an unnamed namespace on purpose: each build compiles its own copy under its own
// instruction set, and internal linkage keeps the linker from merging an AVX2 copy into the scalar
// or SSE2 build. For the same reason nothing here instantiates a standard-library template.
//
// The three builds must give the same bits, so every value goes through the same IEEE double
// operations in the same order whatever its lane width: no product is skipped (not even by the
// twiddle (1, -0), which flips signed zeros), and no fused multiply-add is formed
// (-ffp-contract=off; no build enables FMA).
//
// The fixed-count loops over a butterfly's points carry unroll pragmas: the release build's -O2
// does not unroll them by itself, and rolled they keep the butterfly's vectors in stack arrays.

#include <cstddef>

#include "audio/fft_plan.h"

namespace pimlet {
namespace {

template <class X>
struct Cx {
  X re;
  X im;
};

template <class X>
[[gnu::always_inline]] inline Cx<X> cx_add(Cx<X> a, Cx<X> b) {
  return {a.re + b.re, a.im + b.im};
}

template <class X>
[[gnu::always_inline]] inline Cx<X> cx_sub(Cx<X> a, Cx<X> b) {
  return {a.re - b.re, a.im - b.im};
}

// Data value x times twiddle w.
template <class X>
[[gnu::always_inline]] inline Cx<X> cx_mul(Cx<X> x, Cx<X> w) {
  return {w.re * x.re - w.im * x.im, w.re * x.im + w.im * x.re};
}

// In place on x[0..P-1]; w[q-1] is the twiddle of x[q]; root holds root0, root1, root2.
template <std::size_t P, class X>
[[gnu::always_inline]] inline void butterfly(Cx<X>* x, const Cx<X>* w, const Cx<X>* root) {
  if constexpr (P == 2) {
    const Cx<X> t = cx_mul(x[1], w[0]);
    const Cx<X> x0 = x[0];
    x[0] = cx_add(x0, t);
    x[1] = cx_sub(x0, t);
  } else if constexpr (P == 3) {
    const Cx<X> t1 = cx_mul(x[1], w[0]);
    const Cx<X> t2 = cx_mul(x[2], w[1]);
    const Cx<X> x0 = x[0];
    x[0] = cx_add(cx_add(x0, cx_mul(t1, root[0])), cx_mul(t2, root[0]));
    x[1] = cx_add(cx_add(x0, cx_mul(t1, root[1])), cx_mul(t2, root[2]));
    x[2] = cx_add(cx_add(x0, cx_mul(t1, root[2])), cx_mul(t2, root[1]));
  } else if constexpr (P == 4) {
    const Cx<X> t1 = cx_mul(x[1], w[0]);
    const Cx<X> t2 = cx_mul(x[2], w[1]);
    const Cx<X> t3 = cx_mul(x[3], w[2]);
    const Cx<X> a = cx_add(x[0], t2);
    const Cx<X> b = cx_sub(x[0], t2);
    const Cx<X> c = cx_add(t1, t3);
    const Cx<X> d = cx_sub(t1, t3);
    x[0] = cx_add(c, a);
    x[2] = cx_sub(a, c);
    x[1] = {b.re + d.im, b.im - d.re};
    x[3] = {b.re - d.im, b.im + d.re};
  } else {
    static_assert(P == 5);
    const Cx<X> A = root[1];  // exp(-2*pi*i/5)
    const Cx<X> B = root[2];  // exp(-4*pi*i/5)
    const Cx<X> x0 = x[0];
    const Cx<X> t1 = cx_mul(x[1], w[0]);
    const Cx<X> t2 = cx_mul(x[2], w[1]);
    const Cx<X> t3 = cx_mul(x[3], w[2]);
    const Cx<X> t4 = cx_mul(x[4], w[3]);
    const Cx<X> e = cx_add(t1, t4);
    const Cx<X> f = cx_sub(t1, t4);
    const Cx<X> g = cx_add(t2, t3);
    const Cx<X> h = cx_sub(t2, t3);
    x[0] = cx_add(cx_add(x0, e), g);
    const Cx<X> u = {(x0.re + e.re * A.re) + g.re * B.re, (x0.im + e.im * A.re) + g.im * B.re};
    const Cx<X> v = {f.im * A.im + h.im * B.im, -(f.re * A.im) - h.re * B.im};
    x[1] = cx_sub(u, v);
    x[4] = cx_add(u, v);
    const Cx<X> z = {(x0.re + e.re * B.re) + g.re * A.re, (x0.im + e.im * B.re) + g.im * A.re};
    const Cx<X> o = {h.im * A.im - f.im * B.im, f.re * B.im - h.re * A.im};
    x[2] = cx_add(z, o);
    x[3] = cx_sub(z, o);
  }
}

inline Cx<double> cx_of(FftComplex c) { return {c.re, c.im}; }

// One butterfly (i, j) of a stage pass, one element at a time. Every input is loaded before the
// first store, so a one-stage transform may write over its own input.
template <std::size_t P, class T>
inline void pass_butterfly_at(std::size_t i, std::size_t j, std::size_t m, std::size_t s, const Cx<double>* w,
                              const Cx<double>* root, const T* ar, const T* ai, double* br, double* bi) {
  Cx<double> x[P];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < P; ++q) {
    const std::size_t at = (P * i + q) * s + j;
    x[q] = {static_cast<double>(ar[at]), static_cast<double>(ai[at])};
  }
  butterfly<P>(x, w, root);
#pragma GCC unroll 8
  for (std::size_t q = 0; q < P; ++q) {
    const std::size_t at = (q * m + i) * s + j;
    br[at] = x[q].re;
    bi[at] = x[q].im;
  }
}

// One stage from split arrays A (element type T) to split double arrays B.
// Ops supplies the vector type V of Ops::lanes doubles: load (double or float, widened), store,
// set1 (broadcast) and deinterleave<P> (vector q, lane l from p[P*l + q], for P = 2 and 4).
template <class Ops, std::size_t P, class T>
inline void radix_pass(const FftStage& stage, const double* stage_twiddles, const T* ar, const T* ai, double* br,
                       double* bi) {
  using V = typename Ops::V;
  constexpr std::size_t lanes = Ops::lanes;
  const std::size_t m = stage.span;
  const std::size_t s = stage.stride;
  const double* tw_re = stage_twiddles + stage.twiddle_offset;
  const double* tw_im = tw_re + (P - 1) * m;
  const Cx<double> root[3] = {cx_of(stage.root0), cx_of(stage.root1), cx_of(stage.root2)};

  if (s >= lanes) {
    // Consecutive sub-transforms j share the butterfly's twiddles: broadcast them.
    Cx<V> vroot[3];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < 3; ++r) vroot[r] = {Ops::set1(root[r].re), Ops::set1(root[r].im)};
    for (std::size_t i = 0; i < m; ++i) {
      Cx<double> w[P - 1];
      Cx<V> vw[P - 1];
#pragma GCC unroll 8
      for (std::size_t q = 1; q < P; ++q) {
        w[q - 1] = {tw_re[(q - 1) * m + i], tw_im[(q - 1) * m + i]};
        vw[q - 1] = {Ops::set1(w[q - 1].re), Ops::set1(w[q - 1].im)};
      }
      std::size_t j = 0;
      for (; j + lanes <= s; j += lanes) {
        Cx<V> x[P];
#pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
          const std::size_t at = (P * i + q) * s + j;
          x[q] = {Ops::load(ar + at), Ops::load(ai + at)};
        }
        butterfly<P>(x, vw, vroot);
#pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
          const std::size_t at = (q * m + i) * s + j;
          Ops::store(br + at, x[q].re);
          Ops::store(bi + at, x[q].im);
        }
      }
      for (; j < s; ++j) pass_butterfly_at<P>(i, j, m, s, w, root, ar, ai, br, bi);
    }
    return;
  }

  if constexpr (P == 2 || P == 4) {
    if (s == 1 && m % lanes == 0) {
      // First stage: consecutive butterflies i in the lanes, inputs de-interleaved, twiddles
      // loaded straight from the stage block where they lie in butterfly order.
      Cx<V> vroot[3];
#pragma GCC unroll 8
      for (std::size_t r = 0; r < 3; ++r) vroot[r] = {Ops::set1(root[r].re), Ops::set1(root[r].im)};
      for (std::size_t i = 0; i < m; i += lanes) {
        V x_re[P];
        V x_im[P];
        Ops::template deinterleave<P>(ar + P * i, x_re);
        Ops::template deinterleave<P>(ai + P * i, x_im);
        Cx<V> x[P];
#pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) x[q] = {x_re[q], x_im[q]};
        Cx<V> vw[P - 1];
#pragma GCC unroll 8
        for (std::size_t q = 1; q < P; ++q) {
          vw[q - 1] = {Ops::load(tw_re + (q - 1) * m + i), Ops::load(tw_im + (q - 1) * m + i)};
        }
        butterfly<P>(x, vw, vroot);
#pragma GCC unroll 8
        for (std::size_t q = 0; q < P; ++q) {
          Ops::store(br + q * m + i, x[q].re);
          Ops::store(bi + q * m + i, x[q].im);
        }
      }
      return;
    }
  }

  for (std::size_t i = 0; i < m; ++i) {
    Cx<double> w[P - 1];
#pragma GCC unroll 8
    for (std::size_t q = 1; q < P; ++q) w[q - 1] = {tw_re[(q - 1) * m + i], tw_im[(q - 1) * m + i]};
    for (std::size_t j = 0; j < s; ++j) pass_butterfly_at<P>(i, j, m, s, w, root, ar, ai, br, bi);
  }
}

template <class Ops, class T>
inline void run_pass(const FftStage& stage, const double* stage_twiddles, const T* ar, const T* ai, double* br,
                     double* bi) {
  switch (stage.radix) {
    case 2:
      radix_pass<Ops, 2>(stage, stage_twiddles, ar, ai, br, bi);
      break;
    case 3:
      radix_pass<Ops, 3>(stage, stage_twiddles, ar, ai, br, bi);
      break;
    case 4:
      radix_pass<Ops, 4>(stage, stage_twiddles, ar, ai, br, bi);
      break;
    default:
      radix_pass<Ops, 5>(stage, stage_twiddles, ar, ai, br, bi);
      break;
  }
}

// A stride known at compile time; a std::size_t serves where it is not.
template <std::size_t S>
struct Stride {
  constexpr operator std::size_t() const { return S; }
};

// One vector group of a fused pass: inputs t at in[t * in_stride], outputs u at
// out[u * out_stride] (see radix_pair_pass).
template <class Ops, std::size_t PK, std::size_t PL, class T, class InStride, class OutStride>
[[gnu::always_inline]] inline void pair_group(const T* in_re, const T* in_im, InStride in_stride, double* out_re,
                                              double* out_im, OutStride out_stride, const Cx<typename Ops::V>* w_hi,
                                              const Cx<typename Ops::V>* w_lo, const Cx<typename Ops::V>* root_hi,
                                              const Cx<typename Ops::V>* root_lo) {
  // Loads sit next to the butterfly that uses them and stores next to the one that makes them:
  // loaded all at once, the points would wait in spilled registers before the first butterfly.
  using V = typename Ops::V;
  Cx<V> x[PK * PL];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < PL; ++r) {
    Cx<V> t[PK];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < PK; ++q) {
      const std::size_t at = (q * PL + r) * in_stride;
      t[q] = {Ops::load(in_re + at), Ops::load(in_im + at)};
    }
    butterfly<PK>(t, w_hi, root_hi);
#pragma GCC unroll 8
    for (std::size_t q = 0; q < PK; ++q) x[q * PL + r] = t[q];
  }
#pragma GCC unroll 8
  for (std::size_t q = 0; q < PK; ++q) {
    butterfly<PL>(x + q * PL, w_lo + q * (PL - 1), root_lo);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < PL; ++r) {
      const std::size_t at = (r * PK + q) * out_stride;
      Ops::store(out_re + at, x[q * PL + r].re);
      Ops::store(out_im + at, x[q * PL + r].im);
    }
  }
}

// Whether stages k (hi) and k-1 (lo) run as one pass: radices 2 and 4 only, and either the lower
// stage's sub-transforms fill whole vectors exactly, or it is the first stage and the upper stage's
// butterflies do.
template <std::size_t lanes>
inline bool pair_fusable(const FftStage& hi, const FftStage& lo) {
  // Fours come before the one two in the factor order, so the lower stage of a pair is a four.
  const bool radices = (hi.radix == 4 || hi.radix == 2) && lo.radix == 4;
  return radices && (lo.stride % lanes == 0 || (lo.stride == 1 && hi.span % lanes == 0));
}

// Stages k (hi) and k-1 (lo) in one out-of-place pass, for a pair that pair_fusable accepts. A
// group (i, j) takes the PK*PL inputs A[(PK*i + q)*s_k + r*s + j] (s the lower stage's stride),
// runs the PL stage-k butterflies (i, r*s + j), then the PK stage-(k-1) butterflies (q*m + i, j),
// and writes B[(u*m_lo + q*m + i)*s + j] for their outputs u: what the two passes write.
template <class Ops, std::size_t PK, std::size_t PL, class T>
inline void radix_pair_pass(const FftStage& hi, const FftStage& lo, const double* stage_twiddles, const T* ar,
                            const T* ai, double* br, double* bi) {
  using V = typename Ops::V;
  constexpr std::size_t lanes = Ops::lanes;
  constexpr std::size_t R = PK * PL;
  const std::size_t m = hi.span;
  const std::size_t s = lo.stride;
  const std::size_t m_lo = lo.span;
  const double* hi_re = stage_twiddles + hi.twiddle_offset;
  const double* hi_im = hi_re + (PK - 1) * m;
  const double* lo_re = stage_twiddles + lo.twiddle_offset;
  const double* lo_im = lo_re + (PL - 1) * m_lo;
  const Cx<double> root_hi[3] = {cx_of(hi.root0), cx_of(hi.root1), cx_of(hi.root2)};
  const Cx<double> root_lo[3] = {cx_of(lo.root0), cx_of(lo.root1), cx_of(lo.root2)};

  if (s % lanes == 0) {
    // Consecutive j in the lanes; each butterfly's twiddles broadcast.
    Cx<V> vroot_hi[3];
    Cx<V> vroot_lo[3];
#pragma GCC unroll 3
    for (std::size_t r = 0; r < 3; ++r) {
      vroot_hi[r] = {Ops::set1(root_hi[r].re), Ops::set1(root_hi[r].im)};
      vroot_lo[r] = {Ops::set1(root_lo[r].re), Ops::set1(root_lo[r].im)};
    }
    for (std::size_t i = 0; i < m; ++i) {
      Cx<V> vw_hi[PK - 1];
      Cx<V> vw_lo[PK * (PL - 1)];
#pragma GCC unroll 8
      for (std::size_t q = 1; q < PK; ++q) {
        const std::size_t at = (q - 1) * m + i;
        vw_hi[q - 1] = {Ops::set1(hi_re[at]), Ops::set1(hi_im[at])};
      }
#pragma GCC unroll 8
      for (std::size_t q = 0; q < PK; ++q) {
#pragma GCC unroll 8
        for (std::size_t u = 1; u < PL; ++u) {
          const std::size_t at = (u - 1) * m_lo + q * m + i;
          vw_lo[q * (PL - 1) + u - 1] = {Ops::set1(lo_re[at]), Ops::set1(lo_im[at])};
        }
      }
      // Input t = q*PL + r of group (i, j) lies at (R*i + t)*s + j and output u = r*PK + q at
      // (u*m + i)*s + j: one base and one stride each way. The common strides are compile-time
      // constants, so every access is a fixed displacement from its base.
      const auto vector_groups = [&](auto in_stride, auto out_stride) {
        for (std::size_t j = 0; j < s; j += lanes) {
          pair_group<Ops, PK, PL>(ar + R * i * s + j, ai + R * i * s + j, in_stride, br + i * s + j, bi + i * s + j,
                                  out_stride, vw_hi, vw_lo, vroot_hi, vroot_lo);
        }
      };
      if (s == 16 && m == 1) {
        vector_groups(Stride<16>{}, Stride<16>{});
      } else if (s == 16 && m == 2) {
        vector_groups(Stride<16>{}, Stride<32>{});
      } else {
        vector_groups(s, m * s);
      }
    }
    return;
  }

  // The first stage (s = 1): consecutive groups i in the lanes. Group i's inputs are the R
  // consecutive elements from R*i, transposed into the lanes; its twiddles lie in group order.
  Cx<V> vroot_hi[3];
  Cx<V> vroot_lo[3];
#pragma GCC unroll 3
  for (std::size_t r = 0; r < 3; ++r) {
    vroot_hi[r] = {Ops::set1(root_hi[r].re), Ops::set1(root_hi[r].im)};
    vroot_lo[r] = {Ops::set1(root_lo[r].re), Ops::set1(root_lo[r].im)};
  }
  for (std::size_t i = 0; i < m; i += lanes) {
    V x_re[R];
    V x_im[R];
    Ops::template deinterleave<R>(ar + R * i, x_re);
    Ops::template deinterleave<R>(ai + R * i, x_im);
    Cx<V> x[R];
#pragma GCC unroll 16
    for (std::size_t t = 0; t < R; ++t) x[t] = {x_re[t], x_im[t]};
    Cx<V> vw_hi[PK - 1];
    Cx<V> vw_lo[PK * (PL - 1)];
#pragma GCC unroll 8
    for (std::size_t q = 1; q < PK; ++q) {
      vw_hi[q - 1] = {Ops::load(hi_re + (q - 1) * m + i), Ops::load(hi_im + (q - 1) * m + i)};
    }
#pragma GCC unroll 8
    for (std::size_t q = 0; q < PK; ++q) {
#pragma GCC unroll 8
      for (std::size_t u = 1; u < PL; ++u) {
        const std::size_t at = (u - 1) * m_lo + q * m + i;
        vw_lo[q * (PL - 1) + u - 1] = {Ops::load(lo_re + at), Ops::load(lo_im + at)};
      }
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < PL; ++r) {
      Cx<V> t[PK];
#pragma GCC unroll 8
      for (std::size_t q = 0; q < PK; ++q) t[q] = x[q * PL + r];
      butterfly<PK>(t, vw_hi, vroot_hi);
#pragma GCC unroll 8
      for (std::size_t q = 0; q < PK; ++q) x[q * PL + r] = t[q];
    }
    // Each stage-0 butterfly's outputs are stored as soon as it is done.
#pragma GCC unroll 8
    for (std::size_t q = 0; q < PK; ++q) {
      butterfly<PL>(x + q * PL, vw_lo + q * (PL - 1), vroot_lo);
#pragma GCC unroll 8
      for (std::size_t r = 0; r < PL; ++r) {
        const std::size_t at = r * m_lo + q * m + i;
        Ops::store(br + at, x[q * PL + r].re);
        Ops::store(bi + at, x[q * PL + r].im);
      }
    }
  }
}

template <class Ops, class T>
inline void run_pair_pass(const FftStage& hi, const FftStage& lo, const double* stage_twiddles, const T* ar,
                          const T* ai, double* br, double* bi) {
  if (hi.radix == 2) {
    radix_pair_pass<Ops, 2, 4>(hi, lo, stage_twiddles, ar, ai, br, bi);
  } else {
    radix_pair_pass<Ops, 4, 4>(hi, lo, stage_twiddles, ar, ai, br, bi);
  }
}

// All stages of a plan with at least one stage, from the last to the first (Stockham order, no
// bit reversal). Where Ops::fuse_pairs allows, neighbouring stages of radix 2 and 4 run as one pass,
// paired from the first stage up so that the first stage, whose stride of 1 suits vectors least,
// shares its pass. A pair's sixteen points do not fit the sixteen registers; in the two-double
// build the spills cost as much as the saved pass, so only the AVX2 build fuses. With three or more
// stages there are at least two passes: the first reads the input and the last writes the output,
// so the output may be the input. With one stage the single pass allows it too; two stages never
// fuse.
template <class Ops, class T>
inline void run_stages(const FftStageTable& table, const double* stage_twiddles, const T* in_re, const T* in_im,
                       double* out_re, double* out_im) {
  const std::size_t count = table.stage_count;
  const FftStage* stages = table.stages;
  if (count == 1) {
    run_pass<Ops>(stages[0], stage_twiddles, in_re, in_im, out_re, out_im);
    return;
  }
  // Each step names its upper stage; paired steps also run the stage below it.
  std::size_t step_stage[FftPlan::max_stages];
  bool step_paired[FftPlan::max_stages];
  std::size_t steps = 0;
  for (std::size_t k = 0; k < count; ++steps) {
    const bool paired =
        Ops::fuse_pairs && count > 2 && k + 1 < count && pair_fusable<Ops::lanes>(stages[k + 1], stages[k]);
    step_stage[steps] = paired ? k + 1 : k;
    step_paired[steps] = paired;
    k += paired ? 2 : 1;
  }
  const auto run_step = [&](std::size_t step, const auto* ar, const auto* ai, double* br, double* bi) {
    const FftStage& hi = stages[step_stage[step]];
    if (step_paired[step]) {
      run_pair_pass<Ops>(hi, stages[step_stage[step] - 1], stage_twiddles, ar, ai, br, bi);
    } else {
      run_pass<Ops>(hi, stage_twiddles, ar, ai, br, bi);
    }
  };
  double work[2][2][FftPlan::max_length];
  run_step(steps - 1, in_re, in_im, work[0][0], work[0][1]);
  std::size_t current = 0;
  for (std::size_t step = steps - 2; step >= 1; --step) {
    run_step(step, static_cast<const double*>(work[current][0]), static_cast<const double*>(work[current][1]),
             work[1 - current][0], work[1 - current][1]);
    current = 1 - current;
  }
  run_step(0, static_cast<const double*>(work[current][0]), static_cast<const double*>(work[current][1]), out_re,
           out_im);
}

template <class Ops>
inline void transform_split(const FftStageTable& table, const double* stage_twiddles, const double* in_re,
                            const double* in_im, double* out_re, double* out_im) {
  if (table.stage_count == 0) {
    // Both loads first: an output array may be the other input array.
    const double re = in_re[0];
    const double im = in_im[0];
    out_re[0] = re;
    out_im[0] = im;
    return;
  }
  run_stages<Ops>(table, stage_twiddles, in_re, in_im, out_re, out_im);
}

// Real-FFT post-step for one bin j >= 1: A = Z[j], B = Z[n - j], (c, s) = exp(-i*pi*j/n).
// Returns twice the DFT bin of the real frame, before the rounding to float.
inline Cx<double> real_post_bin(Cx<double> a, Cx<double> b, double c, double s) {
  const double v = a.im + b.im;
  const double d = a.re - b.re;
  return {(a.re + b.re) + (c * v + s * d), (a.im - b.im) - (c * d - s * v)};
}

// DC in re[0], Nyquist in im[0], both doubled exactly before the rounding to float.
inline void real_post_dc(double z_re, double z_im, float* re, float* im) {
  re[0] = static_cast<float>((z_re + z_im) * 2.0);
  im[0] = static_cast<float>((z_re - z_im) * 2.0);
}

// The post-step on split Z of n points; Ops adds reverse (lane order flipped) and store_float.
template <class Ops>
inline void real_post_split(std::size_t n, const double* zr, const double* zi, const double* post_split, float* re,
                            float* im) {
  using V = typename Ops::V;
  constexpr std::size_t lanes = Ops::lanes;
  real_post_dc(zr[0], zi[0], re, im);
  std::size_t j = 1;
  for (; j + lanes <= n; j += lanes) {
    // The partners Z[n-j], Z[n-j-1], ... lie downwards: load them and flip the lanes.
    const V a_re = Ops::load(zr + j);
    const V a_im = Ops::load(zi + j);
    const V b_re = Ops::reverse(Ops::load(zr + (n - j - lanes + 1)));
    const V b_im = Ops::reverse(Ops::load(zi + (n - j - lanes + 1)));
    const V c = Ops::load(post_split + j);
    const V s = Ops::load(post_split + n + j);
    const V v = a_im + b_im;
    const V d = a_re - b_re;
    Ops::store_float(re + j, (a_re + b_re) + (c * v + s * d));
    Ops::store_float(im + j, (a_im - b_im) - (c * d - s * v));
  }
  for (; j < n; ++j) {
    const Cx<double> y = real_post_bin({zr[j], zi[j]}, {zr[n - j], zi[n - j]}, post_split[j], post_split[n + j]);
    re[j] = static_cast<float>(y.re);
    im[j] = static_cast<float>(y.im);
  }
}

// The SIMD real forward transform: float-input first pass, remaining passes, post-step.
template <class Ops>
inline void real_forward_split(const FftStageTable& table, const double* stage_twiddles, const double* post_split,
                               float* re, float* im) {
  const std::size_t n = table.length;
  double zr[FftPlan::max_length];
  double zi[FftPlan::max_length];
  if (table.stage_count == 0) {
    zr[0] = re[0];
    zi[0] = im[0];
  } else {
    run_stages<Ops>(table, stage_twiddles, static_cast<const float*>(re), static_cast<const float*>(im), zr, zi);
  }
  real_post_split<Ops>(n, zr, zi, post_split, re, im);
}

}  // namespace
}  // namespace pimlet
