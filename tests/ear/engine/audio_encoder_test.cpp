// The audio tower: loading and its refusals, and the graph against a naive float reference on small
// towers written by the test (only loading needs the real sizes).
#include "ear/engine/audio_encoder.h"

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ear_files.h"
#include "tests/support/hostile_local.h"

namespace pimlet::ear {
namespace {


// An audio tower GGUF of the recogniser's layout at any size, with seeded random float32 weights
// that the test keeps for its own reference computation.
struct TowerSpec {
  // The defaults make a small tower: width 32 split into 4 heads of 8, feed-forward 48, output 24
  // and two blocks.
  std::uint32_t width = 32;
  std::uint32_t heads = 4;
  std::uint32_t ff = 48;
  std::uint32_t projection = 24;
  std::uint32_t blocks = 2;
  std::uint32_t channels = 4;  // convolution channels
  // Written as clip.audio.projector_type. RefusedFiles shows qwen3, qwen3ab and no projector all
  // refused, while the default qwen3a loads.
  std::optional<std::string> projector = std::string("qwen3a");
  std::optional<float> epsilon;  // none: the key is left out
  // Stores the three conv2d kernels as float16. The values kept for the reference are rounded the
  // same way.
  bool f16_convolutions = false;
  std::vector<std::string> omit_keys;  // size keys left out
};

struct TowerWeights {
  TowerSpec spec;
  // Holds the values as actually written, so the reference computes with exactly the file's
  // weights.
  std::map<std::string, std::vector<float>> tensors;  // float values, in ggml element order
  const std::vector<float>& operator[](const std::string& name) const { return tensors.at(name); }
};





// Writes the architecture, the optional projector and epsilon, and each of the five size keys
// except those named in omit_keys.
void set_keys(gguf_context* g, const TowerSpec& spec) {
  gguf_set_val_str(g, "general.architecture", "clip");
  if (spec.projector) gguf_set_val_str(g, "clip.audio.projector_type", spec.projector->c_str());
  if (spec.epsilon) gguf_set_val_f32(g, "clip.audio.attention.layer_norm_epsilon", *spec.epsilon);
  const std::pair<const char*, std::uint32_t> sizes[] = {
      {"clip.audio.embedding_length", spec.width},     {"clip.audio.attention.head_count", spec.heads},
      {"clip.audio.feed_forward_length", spec.ff},     {"clip.audio.projection_dim", spec.projection},
      {"clip.audio.block_count", spec.blocks}};
  for (const auto& [key, value] : sizes) {
    if (std::find(spec.omit_keys.begin(), spec.omit_keys.end(), key) == spec.omit_keys.end()) {
      gguf_set_val_u32(g, key, value);
    }
  }
}



// Writes a GGUF with keys and no tensors, which RefusedFiles uses to exercise load's key and
// capacity checks.
void write_tower_keys(const std::string& path, const TowerSpec& spec) {
  gguf_context* g = gguf_init_empty();
  set_keys(g, spec);
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

TowerWeights write_tower(const std::string& path, const TowerSpec& spec, std::uint32_t seed = 1) {
  TowerWeights weights{spec, {}};
  // Shapes are in ggml order, innermost first. conv_out takes 16 * c inputs because three stride-2
  // convolutions bring 128 frequency bins down to 64, 32 and then 16.
  const std::int64_t c = spec.channels, w = spec.width, ff = spec.ff, p = spec.projection;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes = {
      {"a.conv2d.1.weight", {3, 3, 1, c}}, {"a.conv2d.1.bias", {1, 1, c, 1}},
      {"a.conv2d.2.weight", {3, 3, c, c}}, {"a.conv2d.2.bias", {1, 1, c, 1}},
      {"a.conv2d.3.weight", {3, 3, c, c}}, {"a.conv2d.3.bias", {1, 1, c, 1}},
      {"a.conv_out.weight", {16 * c, w}},  {"a.post_ln.weight", {w}}, {"a.post_ln.bias", {w}},
      {"mm.a.mlp.1.weight", {w, w}},       {"mm.a.mlp.1.bias", {w}},
      {"mm.a.mlp.2.weight", {w, p}},       {"mm.a.mlp.2.bias", {p}},
  };
  for (std::uint32_t b = 0; b < spec.blocks; ++b) {
    const std::string s = "a.blk." + std::to_string(b) + ".";
    for (const auto& [name, shape] : std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
             {"ln1.weight", {w}}, {"ln1.bias", {w}}, {"attn_q.weight", {w, w}}, {"attn_q.bias", {w}},
             {"attn_k.weight", {w, w}}, {"attn_k.bias", {w}}, {"attn_v.weight", {w, w}}, {"attn_v.bias", {w}},
             {"attn_out.weight", {w, w}}, {"attn_out.bias", {w}}, {"ln2.weight", {w}}, {"ln2.bias", {w}},
             {"ffn_up.weight", {w, ff}}, {"ffn_up.bias", {ff}}, {"ffn_down.weight", {ff, w}}, {"ffn_down.bias", {w}}}) {
      shapes.emplace_back(s + name, shape);
    }
  }
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  // With no_alloc set, the context holds only tensor headers. Each tensor's bytes come from
  // storage through gguf_set_tensor_data.
  ggml_init_params params{shapes.size() * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  gguf_context* g = gguf_init_empty();
  set_keys(g, spec);
  // Keeps every tensor's bytes alive until the file has been written.
  std::vector<std::vector<unsigned char>> storage;
  for (const auto& [name, shape] : shapes) {
    const bool conv = name.rfind("a.conv2d.", 0) == 0 && name.ends_with(".weight");
    const bool norm_weight = name.find("ln") != std::string::npos && name.ends_with(".weight");
    const ggml_type type = conv && spec.f16_convolutions ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.data());
    ggml_set_name(t, name.c_str());
    // fan_in is the innermost dimension, or 3*3*in for convolutions. For example, conv2d.1 gives 9
    // and a scale of 1/3, and a 32-wide matrix gives 1/sqrt(32).
    std::int64_t fan_in = shape[0];
    if (conv) fan_in = shape[0] * shape[1] * shape[2];
    const float scale = 1.0F / std::sqrt(static_cast<float>(fan_in));
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(t)));
    // Only names containing ln and ending in .weight (ln1, ln2, post_ln) get 1 + 0.1 N(0,1). Every
    // other tensor, biases included, gets scale * N(0,1).
    for (float& v : values) v = norm_weight ? 1.0F + 0.1F * normal(random) : scale * normal(random);
    std::vector<unsigned char> bytes(ggml_nbytes(t));
    if (type == GGML_TYPE_F16) {
      auto* half = reinterpret_cast<ggml_fp16_t*>(bytes.data());
      for (std::size_t i = 0; i < values.size(); ++i) {
        half[i] = ggml_fp32_to_fp16(values[i]);
        // Each value is rounded through float16 and back, so the reference sees exactly the stored
        // kernel.
        values[i] = ggml_fp16_to_fp32(half[i]);
      }
    } else {
      std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    gguf_add_tensor(g, t);
    storage.push_back(std::move(bytes));
    gguf_set_tensor_data(g, name.c_str(), storage.back().data());
    weights.tensors[name] = std::move(values);
  }
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
  if (!ok) throw std::runtime_error("cannot write " + path);
  return weights;
}


// ---- the naive reference: every step spelt out in double precision ----

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// One convolution of stride 2 and padding 1: in is (channels, height = frequency, width = time).
std::vector<double> conv(const std::vector<double>& in, std::int64_t ic, std::int64_t h, std::int64_t w,
                         const std::vector<float>& kernel, const std::vector<float>& bias, std::int64_t oc,
                         std::int64_t& oh, std::int64_t& ow) {
  // Kernel 3, stride 2 and padding 1 give an output size of (h - 1) / 2 + 1; for example 128
  // becomes 64 and 13 becomes 7.
  oh = (h - 1) / 2 + 1;
  ow = (w - 1) / 2 + 1;
  std::vector<double> out(static_cast<std::size_t>(oc * oh * ow));
  for (std::int64_t o = 0; o < oc; ++o) {
    for (std::int64_t y = 0; y < oh; ++y) {
      for (std::int64_t x = 0; x < ow; ++x) {
        double sum = bias[o];
        for (std::int64_t i = 0; i < ic; ++i) {
          for (std::int64_t ky = 0; ky < 3; ++ky) {
            for (std::int64_t kx = 0; kx < 3; ++kx) {
              // Input position for tap ky, kx. Taps that fall outside the input are the zero
              // padding and are skipped.
              const std::int64_t yy = 2 * y - 1 + ky, xx = 2 * x - 1 + kx;
              if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
              // The kernel index follows ggml order (kx, ky, input channel, output channel,
              // innermost first), and GELU is applied after each convolution.
              sum += kernel[kx + 3 * (ky + 3 * (i + ic * o))] * in[(i * h + yy) * w + xx];
            }
          }
        }
        out[(o * oh + y) * ow + x] = gelu(sum);
      }
    }
  }
  return out;
}

// Computes y = W x + b, with W stored as out rows of in values. An empty bias name means no bias.
std::vector<double> affine(const TowerWeights& t, const std::string& w, const std::string& b, const std::vector<double>& x,
                           std::int64_t in, std::int64_t out) {
  std::vector<double> y(static_cast<std::size_t>(out));
  for (std::int64_t o = 0; o < out; ++o) {
    double sum = b.empty() ? 0.0 : t[b][o];
    for (std::int64_t i = 0; i < in; ++i) sum += t[w][o * in + i] * x[i];
    y[o] = sum;
  }
  return y;
}

// Layer norm with population variance (dividing by n), then the learned weight and bias found
// under stem.
std::vector<double> norm(const TowerWeights& t, const std::string& stem, const std::vector<double>& x, double eps) {
  double mean = 0.0, var = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = (x[i] - mean) / std::sqrt(var + eps) * t[stem + ".weight"][i] + t[stem + ".bias"][i];
  }
  return y;
}

// T x projection outputs of band-major features (128 x frames).
std::vector<double> reference(const TowerWeights& t, const std::vector<float>& features, std::uint64_t frames,
                              const std::vector<float>& positional) {
  const TowerSpec& s = t.spec;
  // The encoder's own geometry supplies chunk length, chunk count, token count and window size.
  // Those are the only numbers the reference shares with the code under test.
  const auto geo = encoder_geometry(frames);
  const std::int64_t m = static_cast<std::int64_t>(geo.chunk_frames), c = s.channels, w = s.width;
  std::vector<std::vector<double>> tokens;
  for (std::uint64_t k = 0; k < geo.chunks; ++k) {
    std::vector<double> x(static_cast<std::size_t>(128 * m), 0.0);
    for (std::int64_t bin = 0; bin < 128; ++bin) {
      // Chunk k reads m frames starting at frame 100 * k from band-major features. Frames past the
      // input stay zero.
      for (std::int64_t j = 0; j < m && 100 * k + j < frames; ++j) x[bin * m + j] = features[bin * frames + 100 * k + j];
    }
    std::int64_t h = 128, wd = m, ic = 1;
    for (int layer = 1; layer <= 3; ++layer) {
      std::int64_t oh, ow;
      const std::string stem = "a.conv2d." + std::to_string(layer);
      x = conv(x, ic, h, wd, t[stem + ".weight"], t[stem + ".bias"], c, oh, ow);
      h = oh;
      wd = ow;
      ic = c;
    }
    // Each of the wd time columns becomes one token. Its 16 frequencies by c channels are
    // flattened channel-major into the 16 * c inputs of conv_out, and then row j of the positional
    // table is added. j restarts in every chunk.
    for (std::int64_t j = 0; j < wd; ++j) {
      std::vector<double> column(static_cast<std::size_t>(16 * c));
      for (std::int64_t ch = 0; ch < c; ++ch) {
        for (std::int64_t f = 0; f < 16; ++f) column[f + 16 * ch] = x[(ch * 16 + f) * wd + j];
      }
      auto token = affine(t, "a.conv_out.weight", "", column, 16 * c, w);
      for (std::int64_t i = 0; i < w; ++i) token[i] += positional[j * w + i];
      tokens.push_back(token);
    }
  }
  // Tokens beyond geo.tokens, which come from chunk padding, are dropped.
  tokens.resize(geo.tokens);
  // The default epsilon of 1e-5 applies when the file has no epsilon key.
  const double eps = s.epsilon.value_or(1e-5F);
  const std::int64_t heads = s.heads, hd = w / heads;
  // Attention stays within fixed windows of window tokens. With a single window, every token sees
  // all tokens.
  const std::uint64_t window = geo.windows == 1 ? geo.tokens : geo.window;
  for (std::uint32_t b = 0; b < s.blocks; ++b) {
    const std::string p = "a.blk." + std::to_string(b) + ".";
    std::vector<std::vector<double>> q, k, v;
    for (const auto& x : tokens) {
      const auto y = norm(t, p + "ln1", x, eps);
      q.push_back(affine(t, p + "attn_q.weight", p + "attn_q.bias", y, w, w));
      k.push_back(affine(t, p + "attn_k.weight", p + "attn_k.bias", y, w, w));
      v.push_back(affine(t, p + "attn_v.weight", p + "attn_v.bias", y, w, w));
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Token i attends only to its own window. For example, a window of 13 and i = 20 gives
      // tokens 13 to 25, or fewer in the last window.
      const std::size_t first = i / window * window, last = std::min<std::size_t>(first + window, tokens.size());
      std::vector<double> context(static_cast<std::size_t>(w), 0.0);
      for (std::int64_t h = 0; h < heads; ++h) {
        std::vector<double> score;
        // The softmax subtracts the largest score before exp, so large dot products do not
        // overflow.
        double top = -INFINITY;
        for (std::size_t j = first; j < last; ++j) {
          double dot = 0.0;
          for (std::int64_t e = 0; e < hd; ++e) dot += q[i][h * hd + e] * k[j][h * hd + e];
          score.push_back(dot / std::sqrt(static_cast<double>(hd)));
          top = std::max(top, score.back());
        }
        double total = 0.0;
        for (double& sc : score) total += (sc = std::exp(sc - top));
        for (std::size_t j = first; j < last; ++j) {
          for (std::int64_t e = 0; e < hd; ++e) context[h * hd + e] += score[j - first] / total * v[j][h * hd + e];
        }
      }
      const auto out = affine(t, p + "attn_out.weight", p + "attn_out.bias", context, w, w);
      // The attention output is added back to the un-normed token, making each block pre-norm with
      // a residual.
      for (std::int64_t e = 0; e < w; ++e) tokens[i][e] += out[e];
    }
    for (auto& x : tokens) {
      // Feed-forward: ln2, up, GELU, down, then added back to the token.
      auto y = affine(t, p + "ffn_up.weight", p + "ffn_up.bias", norm(t, p + "ln2", x, eps), w, s.ff);
      for (double& u : y) u = gelu(u);
      const auto down = affine(t, p + "ffn_down.weight", p + "ffn_down.bias", y, s.ff, w);
      for (std::int64_t e = 0; e < w; ++e) x[e] += down[e];
    }
  }
  std::vector<double> result;
  for (const auto& x : tokens) {
    // Projector: post_ln, mlp.1, GELU and mlp.2 give projection values per token, appended token
    // after token.
    auto y = affine(t, "mm.a.mlp.1.weight", "mm.a.mlp.1.bias", norm(t, "a.post_ln", x, eps), w, w);
    for (double& u : y) u = gelu(u);
    const auto out = affine(t, "mm.a.mlp.2.weight", "mm.a.mlp.2.bias", y, w, s.projection);
    result.insert(result.end(), out.begin(), out.end());
  }
  return result;
}

// Uniform values in [-1.5, 1) for 128 bins by frames, band-major like encode's input.
std::vector<float> random_features(std::uint64_t frames, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> d(-1.5F, 1.0F);
  std::vector<float> f(128 * frames);
  for (float& v : f) v = d(random);
  return f;
}

// Largest difference relative to the largest reference value.
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
  // scale starts tiny so that an all-zero reference does not divide by zero.
  double worst = 0.0, scale = 1e-30;
  for (std::size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::abs(got[i] - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return worst / scale;
}

TEST(EarAudioEncoder, SmallTowersMatchTheNaiveReference) {
  test::EarTempDir dir;
  TowerSpec spec;
  spec.epsilon = 1e-6F;
  const std::string path = dir.path().string() + "/tower.gguf";
  const TowerWeights weights = write_tower(path, spec);
  // A frame capacity of 1700 covers the largest case of 1600 frames. TowerSizes::any_size lets
  // these small widths load, whereas RefusedFiles shows the default refusing non-0.6B sizes.
  auto standard = AudioEncoder::load(path, nullptr, 1700, 2, ConvMode::standard, TowerSizes::any_size);
  auto direct = AudioEncoder::load(path, nullptr, 1700, 2, ConvMode::direct, TowerSizes::any_size);
  EXPECT_EQ(standard->projection(), 24);
  // One short window with a mask, a partial last chunk, two windows with a mask, two full windows.
  for (const std::uint64_t frames : {1ULL, 50ULL, 230ULL, 1200ULL, 1600ULL}) {
    const auto features = random_features(frames, static_cast<std::uint32_t>(frames));
    const auto want = reference(weights, features, frames, standard->positional_table());
    // One sentinel value past T * 24 outputs catches any write beyond the last token.
    std::vector<float> got(audio_token_count(frames) * 24 + 1, 12345.0F);
    standard->encode(features.data(), frames, got.data());
    EXPECT_EQ(got.back(), 12345.0F) << frames << ": read past T columns";
    EXPECT_LT(relative_error(got, want), 1e-5) << frames << " frames, standard";
    std::vector<float> again(got.size());
    direct->encode(features.data(), frames, again.data());
    double apart = 0.0;
    // The direct and standard convolution modes must agree within 1e-4 on every output except the
    // sentinel.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) apart = std::max(apart, static_cast<double>(std::abs(got[i] - again[i])));
    EXPECT_LT(apart, 1e-4) << frames << " frames: direct and standard convolution differ";
  }
  // Float16 kernels go through the float32 im2col the same way.
  spec.f16_convolutions = true;
  const TowerWeights half = write_tower(path, spec, 2);
  // The capacity here is 300, so 301 frames below are refused, and so are 0 frames.
  auto f16 = AudioEncoder::load(path, nullptr, 300, 1, ConvMode::standard, TowerSizes::any_size);
  const auto features = random_features(230, 9);
  std::vector<float> got(audio_token_count(230) * 24);
  f16->encode(features.data(), 230, got.data());
  EXPECT_LT(relative_error(got, reference(half, features, 230, f16->positional_table())), 1e-3);
  for (const std::uint64_t frames : {0ULL, 301ULL}) {
    try {
      f16->encode(features.data(), frames, got.data());
      ADD_FAILURE() << frames << " frames encoded";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid encoder features");
    }
  }
}

TEST(EarAudioEncoder, PositionalTable) {
  test::EarTempDir dir;
  const std::string path = dir.path().string() + "/tower.gguf";
  write_tower(path, TowerSpec{});
  // Row j of the table, for j from 0 to 12, holds sin(j * 10000^(-k/15)) in its first 16 entries
  // and the matching cosines in its last 16.
  const auto encoder = AudioEncoder::load(path, nullptr, 100, 1, ConvMode::standard, TowerSizes::any_size);
  const auto& table = encoder->positional_table();
  ASSERT_EQ(table.size(), 13U * 32);
  for (int j = 0; j < 13; ++j) {
    for (int k = 0; k < 16; ++k) {
      // The frequency falls geometrically from 1 at k = 0 to 1/10000 at k = 15.
      const double a = j * std::exp(-std::log(10000.0) / 15.0 * k);
      EXPECT_NEAR(table[j * 32 + k], std::sin(a), 1e-5);
      EXPECT_NEAR(table[j * 32 + 16 + k], std::cos(a), 1e-5);
    }
  }
}

TEST(EarAudioEncoder, RefusedFiles) {
  test::EarTempDir dir;
  const std::string path = dir.path().string() + "/encoder.gguf";
  TowerSpec real;
  real.width = 896;
  real.heads = 14;
  real.ff = 3584;
  real.projection = 1024;
  real.blocks = 18;
  // Each case starts from a key-only file with the real 0.6B sizes and changes one thing. Without
  // any_size, a different block count or width is refused.
  const auto with = [&](auto change) {
    TowerSpec s = real;
    change(s);
    return s;
  };
  const struct {
    const char* name;
    TowerSpec spec;
    std::string message;
  } cases[] = {
      {"projector qwen3", with([](auto& s) { s.projector = "qwen3"; }), "ear encoder GGUF is not a Qwen3-ASR audio tower"},
      {"projector qwen3ab", with([](auto& s) { s.projector = "qwen3ab"; }), "ear encoder GGUF is not a Qwen3-ASR audio tower"},
      {"no projector", with([](auto& s) { s.projector.reset(); }), "ear encoder GGUF is not a Qwen3-ASR audio tower"},
      {"24 blocks", with([](auto& s) { s.blocks = 24; }), "ear encoder: only the 0.6B audio tower is supported"},
      {"width 1024", with([](auto& s) { s.width = 1024; }), "ear encoder: only the 0.6B audio tower is supported"},
      {"no block count", with([](auto& s) { s.omit_keys = {"clip.audio.block_count"}; }),
       "ear encoder GGUF lacks clip.audio.block_count"},
      {"no width", with([](auto& s) { s.omit_keys = {"clip.audio.embedding_length"}; }),
       "ear encoder GGUF lacks clip.audio.embedding_length"},
  };
  for (const auto& c : cases) {
    write_tower_keys(path, c.spec);
    try {
      AudioEncoder::load(path, nullptr, 100, 1, ConvMode::standard);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
  // The file left at path lacks embedding_length, yet the capacity message is the one thrown, so
  // capacity is checked before the file's keys.
  for (const std::uint64_t capacity : {0ULL, 120001ULL}) {
    try {
      AudioEncoder::load(path, nullptr, capacity, 1, ConvMode::standard);
      ADD_FAILURE() << capacity;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid encoder frame capacity");
    }
  }
  // The real sizes in the keys with small tensors: the tensors load until the file ends early.
  TowerSpec small;
  const std::string whole_path = dir.path().string() + "/whole.gguf";
  write_tower(whole_path, small);
  std::ifstream in(whole_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Dropping the last 100 bytes cuts into the final tensor's data, while the keys still describe
  // the small tower.
  const std::string cut = dir.write("cut.gguf", bytes.substr(0, bytes.size() - 100)).string();
  try {
    AudioEncoder::load(cut, nullptr, 100, 1, ConvMode::standard, TowerSizes::any_size);
    ADD_FAILURE() << "a truncated tower loaded";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // ggml's reader may notice the short data section itself.
    if (what != "ear encoder GGUF unreadable: " + cut) EXPECT_EQ(what, "ear encoder tensor past end of file");
  }
  // A FIFO where the tower should be is refused without waiting for a writer.
  const std::string fifo = dir.path().string() + "/fifo.gguf";
  // Opening a named pipe for reading would normally wait for a writer, so load has to refuse it
  // with cannot open instead.
  ASSERT_TRUE(test::make_fifo(fifo));
  for (const std::string& bad : {dir.path().string() + "/missing.gguf", fifo}) {
    try {
      AudioEncoder::load(bad, nullptr, 100, 1, ConvMode::standard);
      ADD_FAILURE() << bad << " loaded";
    } catch (const std::runtime_error& e) {
      // A file that does not exist and the FIFO give the same message, naming the path.
      EXPECT_EQ(e.what(), "cannot open " + bad);
    }
  }
}

}  // namespace
}  // namespace pimlet::ear
