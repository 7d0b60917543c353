// The blocked packed product of the SSE2 and AVX2 builds, written once over a lanes policy L (2 or 4
// doubles per register). The blocking never changes the order of the additions of one element: the
// depth runs in increasing panels and the tile is carried from panel to panel, so every build sums
// each element exactly like the scalar build. Include only from a build's own source file, after its
// target options: the anonymous namespace gives each build its own copy.
//
// The tile's fixed-count loops carry unroll pragmas: -O2 does not unroll them by itself, and rolled
// they keep the accumulators in a stack array instead of registers.
#pragma once

#include <cstdint>

namespace pimlet {
namespace {

constexpr std::uint64_t kPanelDepth = 512;

struct GemmArgs {
  const float* w;
  std::uint64_t m, k, n;
  double alpha, beta;
  bool reads_y;
  const float* x;
  std::uint64_t ldx;
  float* y;
  std::uint64_t ldy;
};

// X rows p0..p0+depth-1, columns n0..n0+cols-1, widened into 4 double slots per row.
inline void widen_panel(const GemmArgs& g, std::uint64_t p0, std::uint64_t depth, std::uint64_t n0, int cols,
                        double* panel) {
  for (std::uint64_t kk = 0; kk < depth; ++kk) {
    const float* xr = g.x + (p0 + kk) * g.ldx + n0;
    for (int c = 0; c < cols; ++c) panel[kk * 4 + c] = xr[c];
  }
}

// One tile: RG row groups (8·RG rows) by C columns of Y, starting at row group g0 and column n0.
// panel_ready says whether the caller already widened the single panel (K <= 512) for this column
// group; the tile widens it otherwise.
template <class L, int RG, int C>
void gemm_tile(const GemmArgs& g, std::uint64_t g0, std::uint64_t n0, double* panel, bool panel_ready) {
  using D = typename L::D;
  constexpr int R = 8 / L::width;  // registers per column of one row group
  D tile[RG][R][C];
#pragma GCC unroll 32
  for (int rg = 0; rg < RG; ++rg) {
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 32
      for (int c = 0; c < C; ++c) tile[rg][r][c] = L::zero();
    }
  }
  for (std::uint64_t p0 = 0; p0 < g.k; p0 += kPanelDepth) {
    const std::uint64_t depth = g.k - p0 < kPanelDepth ? g.k - p0 : kPanelDepth;
    if (!panel_ready) widen_panel(g, p0, depth, n0, C, panel);
    // The tile lives in registers across the panel; the memory copy above carries it to the next.
    D acc[RG][R][C];
#pragma GCC unroll 32
    for (int rg = 0; rg < RG; ++rg) {
#pragma GCC unroll 32
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 32
        for (int c = 0; c < C; ++c) acc[rg][r][c] = tile[rg][r][c];
      }
    }
    const float* w0 = g.w + g0 * 8 * g.k + p0 * 8;
    for (std::uint64_t kk = 0; kk < depth; ++kk) {
      D xv[C];
#pragma GCC unroll 32
      for (int c = 0; c < C; ++c) xv[c] = L::set(panel[kk * 4 + c]);
#pragma GCC unroll 32
      for (int rg = 0; rg < RG; ++rg) {
        D wv[R];
        L::widen8(w0 + rg * 8 * g.k + kk * 8, wv);
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 32
          for (int c = 0; c < C; ++c) acc[rg][r][c] = L::add(acc[rg][r][c], L::mul(wv[r], xv[c]));
        }
      }
    }
#pragma GCC unroll 32
    for (int rg = 0; rg < RG; ++rg) {
#pragma GCC unroll 32
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 32
        for (int c = 0; c < C; ++c) tile[rg][r][c] = acc[rg][r][c];
      }
    }
  }
  // Write back: a register of consecutive rows at a time when Y's rows are consecutive floats and
  // all exist, else element by element; rows beyond M are never read or written.
  const D alpha = L::set(g.alpha), beta = L::set(g.beta);
#pragma GCC unroll 32
  for (int c = 0; c < C; ++c) {
#pragma GCC unroll 32
    for (int rg = 0; rg < RG; ++rg) {
#pragma GCC unroll 32
      for (int r = 0; r < R; ++r) {
        const std::uint64_t row = (g0 + rg) * 8 + r * L::width;
        if (row >= g.m) break;
        float* out = g.y + row * g.ldy + n0 + c;
        if (g.ldy == 1 && row + L::width <= g.m) {
          D v = L::mul(alpha, tile[rg][r][c]);
          if (g.reads_y) v = L::add(v, L::mul(beta, L::load_floats_widened(out)));
          L::store_floats_narrowed(out, v);
          continue;
        }
        alignas(32) double lanes[L::width];
        L::store_doubles(lanes, tile[rg][r][c]);
        for (std::uint64_t j = 0; j < L::width && row + j < g.m; ++j) {
          float* e = out + j * g.ldy;
          double v = g.alpha * lanes[j];
          if (g.reads_y) v = v + g.beta * static_cast<double>(*e);
          *e = static_cast<float>(v);
        }
      }
    }
  }
}

using GemmTile = void (*)(const GemmArgs&, std::uint64_t, std::uint64_t, double*, bool);

// Walks the column groups, then the row groups of each; pick(cols, row groups left, &rg) names the
// tile for a column group of `cols` columns and how many row groups it takes.
template <class L, class Pick>
void gemm_lanes(const float* w, std::uint64_t m, std::uint64_t k, std::uint64_t n, float alpha, const float* x,
                std::uint64_t ldx, float beta, float* y, std::uint64_t ldy, Pick pick) {
  if (m == 0 || n == 0) return;
  const GemmArgs g{w, m, k, n, alpha, beta, !(beta == 0.0f), x, ldx, y, ldy};
  const std::uint64_t groups = m / 8 + (m % 8 != 0 ? 1 : 0);
  alignas(32) double panel[kPanelDepth * 4];
  for (std::uint64_t n0 = 0; n0 < n; n0 += L::max_cols) {
    const int cols = static_cast<int>(n - n0 < L::max_cols ? n - n0 : L::max_cols);
    // A single panel is widened once per column group and shared by all its row groups.
    const bool single_panel = k <= kPanelDepth;
    if (single_panel) widen_panel(g, 0, k, n0, cols, panel);
    for (std::uint64_t g0 = 0; g0 < groups;) {
      std::uint64_t taken = 1;
      const GemmTile tile = pick(cols, groups - g0, taken);
      tile(g, g0, n0, panel, single_panel);
      g0 += taken;
    }
  }
}

}  // namespace
}  // namespace pimlet
