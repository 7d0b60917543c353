/*
 * Runs the SmartTurn classifier on a ggml backend. load maps the ONNX file, reads its
 * initializers, picks a device, uploads every weight once, builds one fixed graph from the 80 x
 * 800 feature matrix to a single probability, and warms it up on silence. Builder checks each
 * weight's name, shape and type and reorders it into ggml layout. Graph emits the products; on a
 * GPU, or when asked, these are split into half-precision high and low parts, W·x ≈ W_hi·x_hi +
 * (W_hi·x_lo + W_lo·x_hi)/2048. score makes features with SmartTurnFeatures and calls compute,
 * which can stop on a cancel flag.
 */
#include "voice/smart_turn/smart_turn_ggml.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_map.h"
#include "voice/smart_turn/onnx_reader.h"
#include "voice/smart_turn/smart_turn_features.h"

namespace pimlet {
namespace {

constexpr int kGraphNodes = 4'096;
constexpr std::size_t kFeatureBytes = 80 * 800 * sizeof(float);
// The features take 80·800·4 = 256,000 bytes from byte 0, and the one answer float sits at
// 256,256, inside the 256,512 bytes.
constexpr std::size_t kHostBufferBytes = 256'512;  // the features, then the answer at byte 256,256
constexpr std::size_t kAnswerOffset = 256'256;
// The remainder W − hi is multiplied by 2048 = 2^11 before it is rounded to half precision, and
// every product divides by 2048 again.
constexpr float kLowScale = 2048.0f;

// How an ONNX weight is laid out: input_major is [in, out], output_major is [out, in], conv has
// rows k·C + c, and vector is used as stored.
enum class Kind { input_major, output_major, conv, vector };

// One product weight, whole or split into half-precision high and low parts.
struct Matrix {
  ggml_tensor* full = nullptr;    // a CPU device
  ggml_tensor* hi = nullptr;      // split: W rounded to half precision
  ggml_tensor* lo = nullptr;      // split: the remainder times 2048, rounded
  ggml_tensor* joined = nullptr;  // split on Vulkan: per output column, hi's column then lo's
  // Holds hi when split and full otherwise; im2col reads only its dimensions.
  ggml_tensor* shape = nullptr;   // the tensor whose shape the convolutions read
};

struct Layer {
  ggml_tensor *ln1_g, *ln1_b, *qkv_b, *out_b, *ln2_g, *ln2_b, *fc1_b, *fc2_b;
  Matrix qkv, out, fc1, fc2;
};

// Host copies waiting for the weights buffer.
struct Upload {
  ggml_tensor* tensor;
  std::vector<float> values;
  // When set, the values are converted to F16 at upload time.
  bool half;
};

}  // namespace

struct SmartTurnGgml::Weights {
  Matrix conv1, conv2, pool1, pool2, c0, c4, c6;
  ggml_tensor *conv1_b, *conv2_b, *positions, *ln_g, *ln_b, *pool1_b, *pool2_b, *c0_b, *c1_g, *c1_b, *c4_b, *c6_b;
  Layer layers[4];
};

namespace {

class Builder {
 public:
  Builder(const OnnxReader::Table& table, ggml_context* ctx, bool split, bool split_as_float, bool joined)
      : table_(table), ctx_(ctx), split_(split), split_as_float_(split_as_float), joined_(joined) {}

  // The weight's values in ggml order (first dimension innermost), after the checks.
  std::vector<float> fetch(const std::string& name, const std::vector<std::int64_t>& dims, Kind kind) {
    const auto it = table_.find(name);
    if (it == table_.end()) throw std::invalid_argument("SmartTurn model is missing " + name);
    const OnnxInitializer& t = it->second;
    std::size_t count = 1;
    for (std::int64_t d : dims) count *= static_cast<std::size_t>(d);
    // Accepts only type 1 (float) with exactly the expected dims and a byte size of
    // product(dims)·4; anything else throws before a value is copied.
    if (t.data_type != 1 || t.dims != dims || t.raw == nullptr || t.raw_size != count * sizeof(float))
      throw std::invalid_argument("Unexpected SmartTurn tensor " + name);
    std::vector<float> onnx(count);
    std::memcpy(onnx.data(), t.raw, t.raw_size);
    // Row-major [out, in] already has in innermost, which is ggml's first dimension, so no reorder
    // is needed.
    if (kind == Kind::output_major || kind == Kind::vector) return onnx;
    std::vector<float> out(count);
    if (kind == Kind::input_major) {
      const std::size_t in = static_cast<std::size_t>(dims[0]), cols = static_cast<std::size_t>(dims[1]);
      for (std::size_t i = 0; i < in; ++i)
        for (std::size_t o = 0; o < cols; ++o) out[o * in + i] = onnx[i * cols + o];
    } else {  // conv: row k·C + c of [3C, 384] to tap-fastest 3 x C x 384
      // conv1's {240, 384} is 3 taps × 80 channels. Element k = 2, c = 5, o = 0 moves from ONNX
      // row 2·80 + 5 = 165 to out index 2 + 3·5 = 17.
      const std::size_t channels = static_cast<std::size_t>(dims[0]) / 3, cols = static_cast<std::size_t>(dims[1]);
      for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t c = 0; c < channels; ++c)
          for (std::size_t o = 0; o < cols; ++o)
            out[k + 3 * c + 3 * channels * o] = onnx[(k * channels + c) * cols + o];
    }
    return out;
  }

  ggml_tensor* vector(const std::string& name, const std::vector<std::int64_t>& dims) {
    std::vector<float> values = fetch(name, dims, Kind::vector);
    // ggml lists dimensions innermost first, so ONNX {400, 384} becomes ne0 = 384 and ne1 = 400
    // with the data left in its order.
    ggml_tensor* t = dims.size() == 2 ? ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, dims[1], dims[0])
                                      : ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, dims[0]);
    uploads.push_back({t, std::move(values), false});
    return t;
  }

  Matrix matrix(const std::string& name, const std::vector<std::int64_t>& dims, Kind kind) {
    std::vector<float> values = fetch(name, dims, kind);
    const std::int64_t in = kind == Kind::output_major ? dims[1] : dims[0];
    const std::int64_t out = kind == Kind::output_major ? dims[0] : dims[1];
    auto make = [&](ggml_type type) {
      // A convolution weight becomes 3 x C x out, the kernel shape im2col expects.
      return kind == Kind::conv ? ggml_new_tensor_3d(ctx_, type, 3, in / 3, out)
                                : ggml_new_tensor_2d(ctx_, type, in, out);
    };
    Matrix m;
    if (!split_) {
      m.full = m.shape = make(GGML_TYPE_F32);
      uploads.push_back({m.full, std::move(values), false});
      return m;
    }
    std::vector<float> hi(values.size()), lo(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // hi is the nearest half value and lo is the scaled remainder. For 1 + 2^-12, hi = 1 and lo
      // = 2^-12·2048 = 0.5, which rebuilds exactly as 1 + 0.5/2048.
      hi[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(values[i]));
      lo[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16((values[i] - hi[i]) * kLowScale));
    }
    // On CUDA, the parts, already rounded through F16, are stored as F32 tensors; elsewhere they
    // are stored as F16.
    const ggml_type type = split_as_float_ ? GGML_TYPE_F32 : GGML_TYPE_F16;
    m.hi = m.shape = make(type);
    m.lo = make(type);
    if (joined_) {
      // For each output column, the n hi values come first and the n lo values after them. One
      // product with the concatenation [x_lo; x_hi] then gives hi·x_lo + lo·x_hi.
      std::vector<float> both(values.size() * 2);
      const std::size_t n = static_cast<std::size_t>(in);
      for (std::size_t o = 0; o < static_cast<std::size_t>(out); ++o) {
        std::memcpy(both.data() + 2 * n * o, hi.data() + n * o, n * sizeof(float));
        std::memcpy(both.data() + 2 * n * o + n, lo.data() + n * o, n * sizeof(float));
      }
      m.joined = ggml_new_tensor_2d(ctx_, type, 2 * in, out);
      uploads.push_back({m.joined, std::move(both), type == GGML_TYPE_F16});
    }
    // hi and lo are uploaded in every split case; hi carries the main term and the shape.
    uploads.push_back({m.hi, std::move(hi), type == GGML_TYPE_F16});
    uploads.push_back({m.lo, std::move(lo), type == GGML_TYPE_F16});
    return m;
  }

  // Filled in creation order; the values are written only once the weights buffer exists.
  std::vector<Upload> uploads;

 private:
  const OnnxReader::Table& table_;
  ggml_context* ctx_;
  bool split_, split_as_float_, joined_;
};

// The graph's products, plain on a CPU device and split on a GPU.
class Graph {
 public:
  Graph(ggml_context* ctx, bool split) : ctx_(ctx), split_(split) {}

  ggml_tensor* mul(ggml_tensor* a, ggml_tensor* b) {
    ggml_tensor* t = ggml_mul_mat(ctx_, a, b);
    // Every product accumulates in F32.
    ggml_prec_set_acc(t, GGML_PREC_F32);
    return t;
  }

  // x = hi + lo / 2048 with hi exact in half precision.
  std::pair<ggml_tensor*, ggml_tensor*> halves(ggml_tensor* x) {
    // The round trip through F16 leaves hi exactly representable in half precision.
    ggml_tensor* hi = ggml_cast(ctx_, ggml_cast(ctx_, x, GGML_TYPE_F16), GGML_TYPE_F32);
    ggml_tensor* lo = ggml_scale(ctx_, ggml_sub(ctx_, x, hi), kLowScale);
    return {hi, lo};
  }

  // P(W, x), W of in x out (a convolution weight viewed as (3 C) x out).
  ggml_tensor* product(const Matrix& w, ggml_tensor* x) {
    auto flat = [&](ggml_tensor* t) {
      // A 3D convolution weight is viewed as (3·C) x out so that a plain product applies to the
      // im2col columns; 2D weights pass through unchanged.
      return t != nullptr && ggml_n_dims(t) == 3 ? ggml_reshape_2d(ctx_, t, t->ne[0] * t->ne[1], t->ne[2]) : t;
    };
    if (!split_) return mul(flat(w.full), x);
    auto [x_hi, x_lo] = halves(x);
    // The lo·lo term, which would carry a weight of 1/2048², is not computed.
    ggml_tensor* cross = w.joined ? mul(w.joined, ggml_concat(ctx_, x_lo, x_hi, 0))
                                  : ggml_add(ctx_, mul(flat(w.hi), x_lo), mul(flat(w.lo), x_hi));
    return ggml_add(ctx_, mul(flat(w.hi), x_hi), ggml_scale(ctx_, cross, 1.0f / kLowScale));
  }

  // A product of two activations.
  ggml_tensor* product(ggml_tensor* a, ggml_tensor* b) {
    if (!split_) return mul(a, b);
    auto [a_hi, a_lo] = halves(a);
    auto [b_hi, b_lo] = halves(b);
    // Both activations are split when the graph runs, with the same three terms as the weight
    // product.
    ggml_tensor* cross = ggml_add(ctx_, mul(a_lo, b_hi), mul(a_hi, b_lo));
    return ggml_add(ctx_, mul(a_hi, b_hi), ggml_scale(ctx_, cross, 1.0f / kLowScale));
  }

  ggml_tensor* norm(ggml_tensor* x, ggml_tensor* g, ggml_tensor* b) {
    // Layer normalisation with eps 1e-5, followed by a gain and a bias.
    return ggml_add(ctx_, ggml_mul(ctx_, ggml_norm(ctx_, x, 1e-5f), g), b);
  }

 private:
  ggml_context* ctx_;
  bool split_;
};

// Backends are loaded at most once per process, and only when no device is registered yet.
std::once_flag backends_loaded;

}  // namespace

std::unique_ptr<SmartTurnGgml> SmartTurnGgml::load(const std::string& model_path, const std::string& device_name,
                                                   unsigned threads, bool split_products) {
  if (model_path.empty() || threads < 1 || threads > 64)
    throw std::invalid_argument("Invalid SmartTurn model/thread configuration");
  std::unique_ptr<SmartTurnGgml> model(new SmartTurnGgml());
  model->features_ = std::make_unique<SmartTurnFeatures>();
  try {
    model->build(model_path, device_name, threads, split_products);
  } catch (...) {
    model->release();
    throw;
  }
  return model;
}

SmartTurnGgml::~SmartTurnGgml() { release(); }

void SmartTurnGgml::release() noexcept {
  // Graph allocator, contexts and buffers are freed before the backend they were made for.
  if (allocator_) ggml_gallocr_free(allocator_), allocator_ = nullptr;
  if (graph_context_) ggml_free(graph_context_), graph_context_ = nullptr;
  if (weights_buffer_) ggml_backend_buffer_free(weights_buffer_), weights_buffer_ = nullptr;
  if (host_buffer_) ggml_backend_buffer_free(host_buffer_), host_buffer_ = nullptr;
  if (weights_context_) ggml_free(weights_context_), weights_context_ = nullptr;
  if (backend_) ggml_backend_free(backend_), backend_ = nullptr;
  graph_ = nullptr;
  host_base_ = nullptr;
}

void SmartTurnGgml::build(const std::string& model_path, const std::string& device_name, unsigned threads,
                          bool split_products) {
  // 1. The file, mapped whole: the initializers' raw views point into it while the weights are copied.
  std::error_code ec;
  // Checked first so that a missing file gives a different message from an unreadable one.
  if (!std::filesystem::exists(model_path, ec)) throw std::runtime_error("SmartTurn model not found");
  const auto file = platform::MappedFile::open_regular(model_path);
  if (!file) throw std::runtime_error("SmartTurn model unreadable");
  // The table's raw views point into the mapping, which stays open until build returns; fetch
  // copies the values out before that.
  const OnnxReader::Table table = OnnxReader::read_initializers(file->data(), static_cast<std::size_t>(file->size()));

  // 2, 3. The device.
  std::call_once(backends_loaded, [] {
    if (ggml_backend_dev_count() == 0) ggml_backend_load_all();
  });
  ggml_backend_dev_t device = nullptr;
  // An unknown name leaves device null and ends in the unavailable error below.
  if (!device_name.empty()) {
    device = ggml_backend_dev_by_name(device_name.c_str());
  } else {
    // A GPU is preferred, with a second device type tried when there is none.
    device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (device == nullptr) device = ggml_backend_dev_by_type(static_cast<enum ggml_backend_dev_type>(2));
  }
  if (device == nullptr) throw std::runtime_error("SmartTurn ggml device unavailable");
  device_name_ = ggml_backend_dev_name(device);
  backend_ = ggml_backend_dev_init(device, nullptr);
  if (backend_ == nullptr) throw std::runtime_error("SmartTurn ggml backend failed");
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
  const std::string reg_name = reg ? ggml_backend_reg_name(reg) : "";
  // Any device that is not a CPU counts as a GPU for splitting and staging.
  on_gpu_ = ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_CPU;
  if (!on_gpu_ && reg) {
    // The thread count and the abort hook are looked up only for a CPU backend. A missing entry
    // keeps the backend's default, and set_abort_ stays null.
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads) set_threads(backend_, static_cast<int>(threads));
    set_abort_ = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
  }
  // Products are always split on a GPU; on a CPU they are split only on request.
  const bool split = on_gpu_ || split_products;

  // 4, 5. Weights, fetched and checked in table order, then uploaded once.
  ggml_init_params weight_params{ggml_tensor_overhead() * 256, nullptr, true};
  weights_context_ = ggml_init(weight_params);
  if (weights_context_ == nullptr) throw std::runtime_error("SmartTurn ggml weights allocation failed");
  Builder b(table, weights_context_, split, split && reg_name == "CUDA", split && reg_name == "Vulkan");
  auto w = std::make_unique<Weights>();
  const std::string P = "inner.encoder.";
  // Every fetch runs before the weights buffer is allocated, so a missing or mismatched weight
  // throws invalid_argument with nothing uploaded.
  w->conv1 = b.matrix(P + "conv1.weight_im2col", {240, 384}, Kind::conv);
  w->conv1_b = b.vector(P + "conv1.bias", {384});
  w->conv2 = b.matrix(P + "conv2.weight_im2col", {1152, 384}, Kind::conv);
  w->conv2_b = b.vector(P + "conv2.bias", {384});
  w->positions = b.vector(P + "embed_positions.weight", {400, 384});
  const int qkv_ids[] = {29, 32, 35, 38}, out_ids[] = {75, 148, 221, 294}, fc1_ids[] = {79, 152, 225, 298},
            fc2_ids[] = {88, 161, 234, 307};
  for (int l = 0; l < 4; ++l) {
    const std::string L = P + "layers." + std::to_string(l) + ".";
    Layer& y = w->layers[l];
    y.ln1_g = b.vector(L + "self_attn_layer_norm.weight", {384});
    y.ln1_b = b.vector(L + "self_attn_layer_norm.bias", {384});
    y.qkv = b.matrix("attn_qkv_weight_" + std::to_string(qkv_ids[l]), {384, 1152}, Kind::input_major);
    y.qkv_b = b.vector("attn_qkv_bias_" + std::to_string(qkv_ids[l] + 1), {1152});
    y.out = b.matrix("val_" + std::to_string(out_ids[l]), {384, 384}, Kind::input_major);
    y.out_b = b.vector(L + "self_attn.out_proj.bias", {384});
    y.ln2_g = b.vector(L + "final_layer_norm.weight", {384});
    y.ln2_b = b.vector(L + "final_layer_norm.bias", {384});
    y.fc1 = b.matrix("val_" + std::to_string(fc1_ids[l]), {384, 1536}, Kind::input_major);
    y.fc1_b = b.vector(L + "fc1.bias", {1536});
    y.fc2 = b.matrix("val_" + std::to_string(fc2_ids[l]), {1536, 384}, Kind::input_major);
    y.fc2_b = b.vector(L + "fc2.bias", {384});
  }
  w->ln_g = b.vector(P + "layer_norm.weight", {384});
  w->ln_b = b.vector(P + "layer_norm.bias", {384});
  w->pool1 = b.matrix("val_311", {384, 256}, Kind::input_major);
  w->pool1_b = b.vector("inner.pool_attention.0.bias", {256});
  w->pool2 = b.matrix("val_313", {256, 1}, Kind::input_major);
  w->pool2_b = b.vector("inner.pool_attention.2.bias", {1});
  w->c0 = b.matrix("inner.classifier.0.weight", {256, 384}, Kind::output_major);
  w->c0_b = b.vector("inner.classifier.0.bias", {256});
  w->c1_g = b.vector("inner.classifier.1.weight", {256});
  w->c1_b = b.vector("inner.classifier.1.bias", {256});
  w->c4 = b.matrix("inner.classifier.4.weight", {64, 256}, Kind::output_major);
  w->c4_b = b.vector("inner.classifier.4.bias", {64});
  w->c6 = b.matrix("inner.classifier.6.weight", {1, 64}, Kind::output_major);
  w->c6_b = b.vector("inner.classifier.6.bias", {1});

  // One backend buffer holds every tensor of the weights context.
  weights_buffer_ = ggml_backend_alloc_ctx_tensors(weights_context_, backend_);
  if (weights_buffer_ == nullptr) throw std::runtime_error("SmartTurn ggml weights allocation failed");
  for (const Upload& u : b.uploads) {
    if (u.half) {
      std::vector<ggml_fp16_t> half(u.values.size());
      // Split values already passed through F16, so this conversion changes nothing.
      for (std::size_t i = 0; i < half.size(); ++i) half[i] = ggml_fp32_to_fp16(u.values[i]);
      ggml_backend_tensor_set(u.tensor, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(u.tensor, u.values.data(), 0, u.values.size() * sizeof(float));
    }
  }

  // 6. The graph, built once.
  ggml_init_params graph_params{
      ggml_tensor_overhead() * (kGraphNodes + 512) + ggml_graph_overhead_custom(kGraphNodes, false), nullptr, true};
  graph_context_ = ggml_init(graph_params);
  if (graph_context_ == nullptr) throw std::runtime_error("SmartTurn ggml graph allocation failed");
  ggml_context* ctx = graph_context_;
  Graph g(ctx, split);

  // ne0 = 800 frames and ne1 = 80 bands match SmartTurnFeatures' band-row layout.
  features_tensor_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 800, 80);
  ggml_set_name(features_tensor_, "features");
  ggml_set_input(features_tensor_);
  // 1D im2col with stride 1, padding 1 and dilation 1 gives 800 + 2 − 3 + 1 = 800 columns of 3·80
  // = 240 values, matching conv1's weight rows.
  ggml_tensor* x = ggml_im2col(ctx, w->conv1.shape, features_tensor_, 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, g.product(w->conv1, x), w->conv1_b));  // 384 x 800
  // Transposed to 800 x 384 so that the next im2col sees time innermost across 384 channels.
  x = ggml_cont(ctx, ggml_transpose(ctx, x));
  // Stride 2 with padding 1 gives (800 + 2 − 3)/2 + 1 = 400 positions, one per row of the position
  // table.
  x = ggml_im2col(ctx, w->conv2.shape, x, 2, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, g.product(w->conv2, x), w->conv2_b));  // 384 x 400
  x = ggml_add(ctx, x, w->positions);

  // Each layer normalises before attention and before the feed-forward part, then adds the result
  // back onto x.
  ggml_tensor* h = g.norm(x, w->layers[0].ln1_g, w->layers[0].ln1_b);
  for (int l = 0; l < 4; ++l) {
    const Layer& y = w->layers[l];
    ggml_tensor* s = ggml_add(ctx, g.product(y.qkv, h), y.qkv_b);  // 1152 x 400
    // Views 64 values per head, 6 heads and 400 positions, stepping one 1152-value row per
    // position. Offsets 0, 384 and 768 pick q, k and v.
    auto head_view = [&](std::size_t offset) {
      return ggml_view_3d(ctx, s, 64, 6, 400, 64 * sizeof(float), s->nb[1], offset * sizeof(float));
    };
    ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, head_view(0), 0, 2, 1, 3));    // 64 x 400 x 6
    ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, head_view(384), 0, 2, 1, 3));  // 64 x 400 x 6
    // v has positions innermost so that its product with the scores sums over keys.
    ggml_tensor* v = ggml_cont(ctx, ggml_permute(ctx, head_view(768), 1, 2, 0, 3));  // 400 x 64 x 6
    // Gives 400 keys x 400 queries per head, with a softmax over keys scaled by 0.125 = 1/√64.
    ggml_tensor* scores = ggml_soft_max_ext(ctx, g.product(k, q), nullptr, 0.125f, 0.0f);
    // Back to 64 x 6 x 400, so the reshape joins the six heads of each position into 384 values.
    ggml_tensor* context = ggml_cont(ctx, ggml_permute(ctx, g.product(v, scores), 0, 2, 1, 3));
    context = ggml_reshape_2d(ctx, context, 384, 400);
    x = ggml_add(ctx, ggml_add(ctx, g.product(y.out, context), x), y.out_b);
    h = g.norm(x, y.ln2_g, y.ln2_b);
    ggml_tensor* f = ggml_gelu_erf(ctx, ggml_add(ctx, g.product(y.fc1, h), y.fc1_b));
    x = ggml_add(ctx, ggml_add(ctx, g.product(y.fc2, f), x), y.fc2_b);
    // After layers 0 to 2 this is the next layer's attention norm; after layer 3 it is the final
    // encoder norm.
    h = l < 3 ? g.norm(x, w->layers[l + 1].ln1_g, w->layers[l + 1].ln1_b) : g.norm(x, w->ln_g, w->ln_b);
  }
  ggml_tensor* t = ggml_tanh(ctx, ggml_add(ctx, g.product(w->pool1, h), w->pool1_b));  // 256 x 400
  ggml_tensor* e = ggml_add(ctx, g.product(w->pool2, t), w->pool2_b);                  // 1 x 400
  // One weight per position, a softmax over all 400 positions.
  ggml_tensor* weights = ggml_soft_max(ctx, ggml_reshape_2d(ctx, e, 400, 1));
  // h transposed to 400 x 384, times the 400 x 1 weights, gives the weighted sum over positions,
  // 384 x 1.
  ggml_tensor* pooled = g.product(ggml_cont(ctx, ggml_transpose(ctx, h)), weights);  // 384 x 1
  ggml_tensor* z = ggml_add(ctx, g.product(w->c0, pooled), w->c0_b);
  z = ggml_gelu_erf(ctx, g.norm(z, w->c1_g, w->c1_b));
  z = ggml_gelu_erf(ctx, ggml_add(ctx, g.product(w->c4, z), w->c4_b));
  z = ggml_add(ctx, g.product(w->c6, z), w->c6_b);
  // The sigmoid keeps the answer in 0..1; compute reads this tensor back.
  probability_ = ggml_sigmoid(ctx, z);
  ggml_set_name(probability_, "probability");
  ggml_set_output(probability_);

  graph_ = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_build_forward_expand(graph_, probability_);
  // Every node is checked, so a device lacking an operation fails at load and names that
  // operation.
  for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
    ggml_tensor* node = ggml_graph_node(graph_, i);
    if (!ggml_backend_supports_op(backend_, node))
      throw std::runtime_error(std::string("SmartTurn ggml device cannot run ") + ggml_op_desc(node));
  }

  // 7, 8. Activations, and the pinned staging memory of a GPU.
  allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
  if (allocator_ == nullptr || !ggml_gallocr_alloc_graph(allocator_, graph_))
    throw std::runtime_error("SmartTurn ggml graph allocation failed");
  if (on_gpu_) {
    // Pinned memory is used only when the device offers a host buffer type. If allocation fails,
    // host_base_ stays null and compute reads the caller's memory.
    if (ggml_backend_buffer_type_t host = ggml_backend_dev_host_buffer_type(device)) {
      host_buffer_ = ggml_backend_buft_alloc_buffer(host, kHostBufferBytes);
      if (host_buffer_) host_base_ = static_cast<unsigned char*>(ggml_backend_buffer_get_base(host_buffer_));
    }
  }

  // 9. One run on silence, so the first scoring finds everything warm.
  compute(features_->compute(nullptr, 0), nullptr);
}

std::optional<float> SmartTurnGgml::compute(const float* features, const std::atomic<bool>* cancel) {
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  // With pinned staging, the features are first copied into the pinned block, so the asynchronous
  // copy never reads the caller's buffer.
  if (host_base_) {
    std::memcpy(host_base_, features, kFeatureBytes);
    ggml_backend_tensor_set_async(backend_, features_tensor_, host_base_, 0, kFeatureBytes);
  } else {
    ggml_backend_tensor_set_async(backend_, features_tensor_, features, 0, kFeatureBytes);
  }
  // Synchronises before returning, so the pending copy has finished before the caller's buffer is
  // reused.
  if (cancelled()) {
    ggml_backend_synchronize(backend_);
    return std::nullopt;
  }
  // A closing session cancels its scoring; on the CPU the graph then stops at its next node instead
  // of running to the end.
  const bool abortable = set_abort_ != nullptr && cancel != nullptr;
  if (abortable) {
    // The callback only loads the caller's flag, so the graph stops once cancel becomes true.
    set_abort_(
        backend_, [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); },
        const_cast<std::atomic<bool>*>(cancel));
  }
  const ggml_status status = ggml_backend_graph_compute_async(backend_, graph_);
  if (status != GGML_STATUS_SUCCESS) {
    ggml_backend_synchronize(backend_);
    // The hook is cleared so that the backend keeps no pointer to the caller's flag after return.
    if (abortable) set_abort_(backend_, nullptr, nullptr);
    // An abort with cancel set gives none; any other failure throws.
    if (status == GGML_STATUS_ABORTED && cancelled()) return std::nullopt;
    throw std::runtime_error("SmartTurn ggml compute failed");
  }
  float local = 0.0f;
  // The answer goes into the pinned slot when staging is active, otherwise into a local float.
  float* answer = host_base_ ? reinterpret_cast<float*>(host_base_ + kAnswerOffset) : &local;
  ggml_backend_tensor_get_async(backend_, probability_, answer, 0, sizeof(float));
  // The read-back is asynchronous, so the value is valid only after this synchronisation.
  ggml_backend_synchronize(backend_);
  if (abortable) set_abort_(backend_, nullptr, nullptr);
  // A cancel that arrives after a finished run still gives none.
  if (cancelled()) return std::nullopt;
  return *answer;
}

std::optional<float> SmartTurnGgml::score(const float* pcm, std::size_t count, const std::atomic<bool>* cancel) {
  // Cancel is checked before and after the feature step, and compute checks again around the
  // graph.
  if (cancel != nullptr && cancel->load()) return std::nullopt;
  const float* features = features_->compute(pcm, count);
  if (cancel != nullptr && cancel->load()) return std::nullopt;
  const std::optional<float> p = compute(features, cancel);
  // A result that is not finite or lies outside 0..1 throws; none passes through unchanged.
  if (p && !(std::isfinite(*p) && *p >= 0.0f && *p <= 1.0f)) throw std::runtime_error("Invalid SmartTurn probability");
  return p;
}

}  // namespace pimlet
