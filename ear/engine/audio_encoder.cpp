/*
 * Loads an audio tower from a GGUF file into ggml and runs it over 128-bin feature frames, giving
 * projection_ values per audio token. load checks the header sizes and puts the weights on the
 * device backend when one is given, else on the CPU. It also collects the named tensors,
 * precomputes a sinusoidal position table, and reserves scheduler buffers with a graph of the full
 * frame capacity. encode rebuilds the graph for the actual frame count, stages the features chunk
 * by chunk, uploads the features, positions and any mask, then computes and reads the output. Each
 * build_graph frees the previous graph's context, so an EncoderGraph is usable only until the next
 * build.
 */
#include "ear/engine/audio_encoder.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "ear/engine/ear_backends.h"
#include "ear/engine/mapped_file.h"

namespace pimlet::ear {
namespace {

// Upper bound of frame_capacity accepted by load, and through it of frames in encode.
constexpr std::uint64_t kMaxFrames = 120000;
// Node budget of each graph; graph_meta_ is sized for this many nodes and tensors.
constexpr std::size_t kGraphNodes = 4096;
constexpr std::int64_t kLeastColumns = 17;  // products never see fewer columns
// Frame stride between chunks when the features are staged; each chunk copies up to chunk_frames
// from its start.
constexpr std::uint64_t kChunkFrames = 100;
// Feature bins per frame, the second dimension of the features input.
constexpr std::uint64_t kBins = 128;

// Lets unique_ptr free the gguf context on every exit from load, the throws included.
struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};

// Returns a required UINT32 header value, and throws when the key is missing or has another type.
std::uint32_t read_encoder_u32(const gguf_context* g, const char* key) {
  const std::int64_t id = gguf_find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) {
    throw std::runtime_error(std::string("ear encoder GGUF lacks ") + key);
  }
  return gguf_get_val_u32(g, id);
}

// x * weight + bias after ggml's layer norm.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Matrix product of w with x, plus the bias when one is given.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b == nullptr ? y : ggml_add(ctx, y, b);
}

}  // namespace

// The graph context, scheduler and weight buffer are freed before the backends they were created
// with.
AudioEncoder::~AudioEncoder() {
  if (graph_context_ != nullptr) ggml_free(graph_context_);
  if (scheduler_ != nullptr) ggml_backend_sched_free(scheduler_);
  if (weight_buffer_ != nullptr) ggml_backend_buffer_free(weight_buffer_);
  if (weights_ != nullptr) ggml_free(weights_);
  if (device_backend_ != nullptr) ggml_backend_free(device_backend_);
  if (cpu_backend_ != nullptr) ggml_backend_free(cpu_backend_);
}

// Looks up a weight by name in the weights context; a missing name throws.
ggml_tensor* AudioEncoder::require_tensor(const std::string& name) const {
  ggml_tensor* t = ggml_get_tensor(weights_, name.c_str());
  if (t == nullptr) throw std::runtime_error("ear encoder GGUF lacks " + name);
  return t;
}

std::unique_ptr<AudioEncoder> AudioEncoder::load(const std::string& path, ggml_backend_dev_t device,
                                                 std::uint64_t frame_capacity, std::int32_t threads, ConvMode mode,
                                                 TowerSizes sizes) {
  if (frame_capacity < 1 || frame_capacity > kMaxFrames) throw std::invalid_argument("Invalid encoder frame capacity");
  // Any throw below frees the partly built encoder through this unique_ptr and the destructor.
  std::unique_ptr<AudioEncoder> e(new AudioEncoder());
  e->frame_capacity_ = frame_capacity;
  e->mode_ = mode;
  load_backends_once();

  // The file is mapped first and read from the mapping: a FIFO or device at the path is refused
  // before anything waits on it, and the header and the data come from the same bytes.
  MappedFile file;
  file.open(path);
  // With no_alloc set, gguf only creates the tensor records in weights_. The data is copied from
  // the mapping below, once the weight buffer exists.
  gguf_init_params params{true, &e->weights_};
  const std::unique_ptr<gguf_context, GgufFree> g(gguf_init_from_buffer(file.data(), file.size(), params));
  if (!g) throw std::runtime_error("ear encoder GGUF unreadable: " + path);

  const std::int64_t projector = gguf_find_key(g.get(), "clip.audio.projector_type");
  if (projector < 0 || gguf_get_kv_type(g.get(), projector) != GGUF_TYPE_STRING ||
      std::strcmp(gguf_get_val_str(g.get(), projector), "qwen3a") != 0) {
    throw std::runtime_error("ear encoder GGUF is not a Qwen3-ASR audio tower");
  }
  const std::int64_t eps = gguf_find_key(g.get(), "clip.audio.attention.layer_norm_epsilon");
  // The epsilon is optional: without a FLOAT32 value, epsilon_ keeps its initial value.
  if (eps >= 0 && gguf_get_kv_type(g.get(), eps) == GGUF_TYPE_FLOAT32) e->epsilon_ = gguf_get_val_f32(g.get(), eps);
  const std::uint32_t width = read_encoder_u32(g.get(), "clip.audio.embedding_length");
  const std::uint32_t heads = read_encoder_u32(g.get(), "clip.audio.attention.head_count");
  const std::uint32_t ff = read_encoder_u32(g.get(), "clip.audio.feed_forward_length");
  const std::uint32_t projection = read_encoder_u32(g.get(), "clip.audio.projection_dim");
  const std::uint32_t blocks = read_encoder_u32(g.get(), "clip.audio.block_count");
  // With TowerSizes::only_06b the header must give exactly these sizes. In every mode the heads
  // must divide the width, the width must be even for the position table's two halves, and there
  // must be 1 to 64 blocks.
  if (sizes == TowerSizes::only_06b &&
      (width != 896 || heads != 14 || ff != 3584 || projection != 1024 || blocks != 18)) {
    throw std::runtime_error("ear encoder: only the 0.6B audio tower is supported");
  }
  if (heads == 0 || width % heads != 0 || width % 2 != 0 || blocks == 0 || blocks > 64) {
    throw std::runtime_error("ear encoder: only the 0.6B audio tower is supported");
  }
  e->width_ = static_cast<std::int32_t>(width);
  e->heads_ = static_cast<std::int32_t>(heads);
  e->projection_ = static_cast<std::int32_t>(projection);

  // The device backend is optional; the CPU backend is always created.
  if (device != nullptr) {
    e->device_backend_ = ggml_backend_dev_init(device, nullptr);
    if (e->device_backend_ == nullptr) throw std::runtime_error("ear encoder device init failed");
  }
  e->cpu_backend_ = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (e->cpu_backend_ == nullptr) throw std::runtime_error("ear encoder: no CPU backend");
  set_backend_threads(e->cpu_backend_, threads);

  // Weights live on the device when there is one, else on the CPU.
  ggml_backend_t home = e->device_backend_ != nullptr ? e->device_backend_ : e->cpu_backend_;
  e->weight_buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(e->weights_, ggml_backend_get_default_buffer_type(home));
  if (e->weight_buffer_ == nullptr) throw std::runtime_error("ear encoder weight allocation failed");
  ggml_backend_buffer_set_usage(e->weight_buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  const std::uint64_t data_offset = gguf_get_data_offset(g.get());
  for (std::int64_t i = 0; i < gguf_get_n_tensors(g.get()); ++i) {
    ggml_tensor* t = ggml_get_tensor(e->weights_, gguf_get_tensor_name(g.get(), i));
    const std::uint64_t offset = data_offset + gguf_get_tensor_offset(g.get(), i);
    const std::uint64_t bytes = ggml_nbytes(t);
    // The check subtracts instead of adding, so a huge offset or size cannot wrap around past the
    // file length.
    if (offset > file.size() || bytes > file.size() - offset) throw std::runtime_error("ear encoder tensor past end of file");
    ggml_backend_tensor_set(t, file.data() + offset, 0, bytes);
  }
  // Every weight now sits in the backend buffer, so the mapping is no longer read.
  file.close();

  for (int k = 0; k < 3; ++k) {
    const std::string stem = "a.conv2d." + std::to_string(k + 1);
    e->conv_w_[k] = e->require_tensor(stem + ".weight");
    e->conv_b_[k] = e->require_tensor(stem + ".bias");
    // Only F32 and F16 convolution kernels are accepted.
    if (e->conv_w_[k]->type != GGML_TYPE_F32 && e->conv_w_[k]->type != GGML_TYPE_F16) {
      throw std::runtime_error("ear encoder convolution type");
    }
  }
  e->conv_out_ = e->require_tensor("a.conv_out.weight");
  e->post_ln_w_ = e->require_tensor("a.post_ln.weight");
  e->post_ln_b_ = e->require_tensor("a.post_ln.bias");
  e->mlp1_w_ = e->require_tensor("mm.a.mlp.1.weight");
  e->mlp1_b_ = e->require_tensor("mm.a.mlp.1.bias");
  e->mlp2_w_ = e->require_tensor("mm.a.mlp.2.weight");
  e->mlp2_b_ = e->require_tensor("mm.a.mlp.2.bias");
  for (std::uint32_t n = 0; n < blocks; ++n) {
    const std::string p = "a.blk." + std::to_string(n) + ".";
    const auto t = [&](const char* name) { return e->require_tensor(p + name); };
    // The sixteen tensors are listed in the order of EncoderBlock's members, since aggregate
    // initialisation assigns them by position.
    e->blocks_.push_back({t("ln1.weight"), t("ln1.bias"), t("attn_q.weight"), t("attn_q.bias"), t("attn_k.weight"),
                          t("attn_k.bias"), t("attn_v.weight"), t("attn_v.bias"), t("attn_out.weight"),
                          t("attn_out.bias"), t("ln2.weight"), t("ln2.bias"), t("ffn_up.weight"), t("ffn_up.bias"),
                          t("ffn_down.weight"), t("ffn_down.bias")});
  }

  // Builds a 13-row position table. Row j holds sin(j·s_k) in the first half of the width and
  // cos(j·s_k) in the second half. s_k falls geometrically from 1 at k = 0 to 1/10000 at k = h−1;
  // for a width of 896, h is 448. encode copies width × chunk_tokens floats from this table, so
  // chunk_tokens may not exceed 13.
  const std::int32_t h = e->width_ / 2;
  const float g_step = static_cast<float>(-std::log(10000.0)) / static_cast<float>(h - 1);
  e->positions_.resize(13 * static_cast<std::size_t>(e->width_));
  for (int j = 0; j < 13; ++j) {
    for (int k = 0; k < h; ++k) {
      const float scale = static_cast<float>(std::exp(static_cast<double>(static_cast<float>(k) * g_step)));
      const float a = static_cast<float>(j) * scale;
      e->positions_[static_cast<std::size_t>(j) * e->width_ + k] = static_cast<float>(std::sin(static_cast<double>(a)));
      e->positions_[static_cast<std::size_t>(j) * e->width_ + h + k] =
          static_cast<float>(std::cos(static_cast<double>(a)));
    }
  }

  const EncoderGeometry full = encoder_geometry(frame_capacity);
  // staging_ holds chunk_frames × 128 floats for every chunk at full capacity, so any smaller
  // input fits.
  e->staging_.resize(full.chunk_frames * full.chunks * kBins);
  e->mask_.resize(std::max<std::uint64_t>(289, full.window * full.window * ((full.tokens + full.window - 1) / full.window)));
  // graph_meta_ holds only the graph and tensor records, not their data.
  e->graph_meta_.resize(ggml_graph_overhead_custom(kGraphNodes, false) + kGraphNodes * ggml_tensor_overhead());

  ggml_backend_t backends[2];
  int count = 0;
  // Device first and CPU last: ggml's scheduler prefers earlier backends, so the CPU serves as the
  // fallback.
  if (e->device_backend_ != nullptr) backends[count++] = e->device_backend_;
  backends[count++] = e->cpu_backend_;
  e->scheduler_ = ggml_backend_sched_new(backends, nullptr, count, kGraphNodes, false, true);
  if (e->scheduler_ == nullptr) throw std::runtime_error("ear encoder scheduler");
  // Reserving with the full-capacity graph sizes the compute buffers for the largest graph that
  // encode will build.
  if (!ggml_backend_sched_reserve(e->scheduler_, e->build_graph(frame_capacity).graph)) {
    throw std::runtime_error("ear encoder compute buffer reservation failed");
  }
  return e;
}

ggml_tensor* AudioEncoder::convolve(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input) const {
  // Both paths run the same convolution: stride 2 in each direction, padding 1, no dilation.
  if (mode_ == ConvMode::direct) return ggml_conv_2d_direct(ctx, kernel, input, 2, 2, 1, 1, 1, 1);
  // ggml's ordinary 2-D convolution, with the im2col in float32 whatever the kernel's type.
  ggml_tensor* columns = ggml_im2col(ctx, kernel, input, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32);
  ggml_tensor* flat_kernel = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  // Columns of shape K × (N·OH·OW) times the kernel flattened to K × out channels give an
  // (N·OH·OW) × out-channels product. It is reshaped and permuted to (OW, OH, out channels, N),
  // the layout the direct path returns.
  ggml_tensor* product = ggml_mul_mat(
      ctx, ggml_reshape_2d(ctx, columns, columns->ne[0], columns->ne[3] * columns->ne[2] * columns->ne[1]),
      ggml_reshape_2d(ctx, flat_kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]));
  product = ggml_reshape_4d(ctx, product, columns->ne[1], columns->ne[2], columns->ne[3], kernel->ne[3]);
  return ggml_cont(ctx, ggml_permute(ctx, product, 0, 1, 3, 2));
}

EncoderGraph AudioEncoder::build_graph(std::uint64_t frames) {
  EncoderGraph out;
  const EncoderGeometry geo = encoder_geometry(frames);
  out.geometry = geo;
  // The tensors live in graph_meta_, but ggml allocates the context record itself: free the last one.
  if (graph_context_ != nullptr) ggml_free(graph_context_), graph_context_ = nullptr;
  ggml_init_params params{graph_meta_.size(), graph_meta_.data(), true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) throw std::runtime_error("ear encoder graph context");
  graph_context_ = ctx;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  const auto m = static_cast<std::int64_t>(geo.chunk_frames);
  const auto n = static_cast<std::int64_t>(geo.chunks);
  const auto t = static_cast<std::int64_t>(geo.chunk_tokens);
  const auto tokens = static_cast<std::int64_t>(geo.tokens);
  const auto d = static_cast<std::int64_t>(geo.window_in_use);
  const auto windows = static_cast<std::int64_t>(geo.windows);
  const std::int64_t s = static_cast<std::int64_t>(geo.sequence);

  // Features input of chunk_frames × 128 per chunk, one chunk per slice of the fourth dimension,
  // matching the staging_ layout that encode writes.
  out.features = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, m, static_cast<std::int64_t>(kBins), 1, n);
  ggml_set_input(out.features);

  // Chunks go through the convolutions in near-equal groups of at most eight: 20 chunks give 3
  // groups of 7, 7 and 6.
  const std::int64_t groups = (n + 7) / 8;
  const std::int64_t per_group = (n + groups - 1) / groups;
  ggml_tensor* columns = nullptr;
  for (std::int64_t first = 0; first < n; first += per_group) {
    const std::int64_t count = std::min(per_group, n - first);
    ggml_tensor* x = ggml_view_4d(ctx, out.features, m, static_cast<std::int64_t>(kBins), 1, count,
                                  out.features->nb[1], out.features->nb[2], out.features->nb[3],
                                  static_cast<std::size_t>(first) * out.features->nb[3]);
    for (int k = 0; k < 3; ++k) {
      x = convolve(ctx, conv_w_[k], x);
      x = ggml_gelu_erf(ctx, ggml_add(ctx, x, conv_b_[k]));
    }
    // (time, frequency, channel, chunk) -> (frequency, channel, time, chunk): one column per token.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
    x = ggml_reshape_2d(ctx, x, x->ne[0] * x->ne[1], x->ne[2] * x->ne[3]);
    const std::int64_t cols = x->ne[1];
    // Short groups are padded with zero columns to 17 for the product and cut back afterwards: 10
    // columns become 17, then the first 10 are kept.
    if (cols < kLeastColumns) x = ggml_pad(ctx, x, 0, static_cast<int>(kLeastColumns - cols), 0, 0);
    x = ggml_mul_mat(ctx, conv_out_, x);
    if (cols < kLeastColumns) x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], cols, x->nb[1], 0));
    // Groups are joined along the token dimension, in chunk order.
    columns = columns == nullptr ? x : ggml_concat(ctx, columns, x, 1);
  }

  out.positions = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width_, t);
  ggml_set_input(out.positions);
  // Each chunk's t tokens get the same position rows, added by broadcasting over the chunks. The
  // result is flattened, cut to the real token count and padded to at least 17 columns.
  ggml_tensor* seq = ggml_add(ctx, ggml_reshape_3d(ctx, columns, width_, t, n), out.positions);
  seq = ggml_reshape_2d(ctx, seq, width_, t * n);
  seq = ggml_cont(ctx, ggml_view_2d(ctx, seq, width_, tokens, seq->nb[1], 0));
  if (tokens < kLeastColumns) seq = ggml_pad(ctx, seq, 0, static_cast<int>(kLeastColumns - tokens), 0, 0);

  if (geo.has_mask()) {
    // When present, the mask is d × d per window and shared by all heads.
    out.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d, d, 1, windows);
    ggml_set_input(out.mask);
  }
  const std::int64_t head_dim = width_ / heads_;
  const float scale = 1.0F / std::sqrt(static_cast<float>(head_dim));
  const std::int64_t padded = windows * d;
  // Pads the sequence up to whole windows and splits it into heads and windows, so attention stays
  // inside each window of d tokens. With s of 30, d of 16 and 2 windows, padded is 32, so two zero
  // columns are added.
  const auto heads_of = [&](ggml_tensor* x) {
    if (padded > s) x = ggml_pad(ctx, x, 0, static_cast<int>(padded - s), 0, 0);
    return ggml_reshape_4d(ctx, x, head_dim, heads_, d, windows);
  };
  // Pre-norm blocks: attention, then the feed-forward layer, each add onto the sequence.
  for (const EncoderBlock& b : blocks_) {
    ggml_tensor* x = layer_norm(ctx, seq, b.ln1_w, b.ln1_b, epsilon_);
    // q and k become (head_dim, d, heads, windows) and v becomes (d, head_dim, heads, windows), so
    // the products below run per head and per window.
    ggml_tensor* q = ggml_permute(ctx, heads_of(linear(ctx, b.q_w, x, b.q_b)), 0, 2, 1, 3);
    ggml_tensor* k = ggml_permute(ctx, heads_of(linear(ctx, b.k_w, x, b.k_b)), 0, 2, 1, 3);
    ggml_tensor* v = ggml_cont(ctx, ggml_permute(ctx, heads_of(linear(ctx, b.v_w, x, b.v_b)), 1, 2, 0, 3));
    // Scores are d × d per head and window. They are scaled by 1/√head_dim and masked before the
    // softmax; the padding columns are dropped again once the context is rebuilt.
    ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), out.mask, scale, 0.0F);
    ggml_tensor* context = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v, scores), 0, 2, 1, 3));
    context = ggml_reshape_2d(ctx, context, width_, padded);
    if (padded > s) context = ggml_cont(ctx, ggml_view_2d(ctx, context, width_, s, context->nb[1], 0));
    seq = ggml_add(ctx, seq, linear(ctx, b.out_w, context, b.out_b));
    ggml_tensor* y = layer_norm(ctx, seq, b.ln2_w, b.ln2_b, epsilon_);
    y = ggml_gelu_erf(ctx, linear(ctx, b.up_w, y, b.up_b));
    seq = ggml_add(ctx, seq, linear(ctx, b.down_w, y, b.down_b));
  }
  // The head normalises, applies GELU between its two layers, and ends with projection_ values per
  // column.
  ggml_tensor* y = layer_norm(ctx, seq, post_ln_w_, post_ln_b_, epsilon_);
  y = ggml_gelu_erf(ctx, linear(ctx, mlp1_w_, y, mlp1_b_));
  out.output = linear(ctx, mlp2_w_, y, mlp2_b_);
  ggml_set_output(out.output);
  ggml_build_forward_expand(graph, out.output);
  out.graph = graph;
  return out;
}

void AudioEncoder::encode(const float* features, std::uint64_t frames, float* out) {
  // frames must lie in 1..frame_capacity, and features holds 128 rows of frames floats, one bin
  // after another.
  if (features == nullptr || frames < 1 || frames > frame_capacity_) throw std::invalid_argument("Invalid encoder features");
  // This rebuild frees the previous graph's context, including the one reserved in load.
  const EncoderGraph g = build_graph(frames);
  const EncoderGeometry& geo = g.geometry;
  const std::uint64_t m = geo.chunk_frames;
  // Chunk k copies up to chunk_frames frames, starting at frame 100·k, into its slice of staging_
  // and zero-fills the rest. With 250 frames and a chunk_frames of 100, chunk 2 gets 50 frames and
  // 50 zeros.
  for (std::uint64_t k = 0; k < geo.chunks; ++k) {
    const std::uint64_t have = std::min(frames - kChunkFrames * k, m);
    for (std::uint64_t i = 0; i < kBins; ++i) {
      float* dst = staging_.data() + m * (i + kBins * k);
      std::copy_n(features + i * frames + kChunkFrames * k, have, dst);
      std::fill(dst + have, dst + m, 0.0F);
    }
  }
  // The scheduler is reset before each allocation, because the graph is rebuilt on every call.
  ggml_backend_sched_reset(scheduler_);
  if (!ggml_backend_sched_alloc_graph(scheduler_, g.graph)) throw std::runtime_error("ear encoder graph allocation failed");
  ggml_backend_tensor_set(g.features, staging_.data(), 0, ggml_nbytes(g.features));
  ggml_backend_tensor_set(g.positions, positions_.data(), 0, ggml_nbytes(g.positions));
  if (g.mask != nullptr) {
    fill_encoder_mask(geo, mask_.data());
    ggml_backend_tensor_set(g.mask, mask_.data(), 0, ggml_nbytes(g.mask));
  }
  if (ggml_backend_sched_graph_compute(scheduler_, g.graph) != GGML_STATUS_SUCCESS) {
    throw std::runtime_error("ear encoder compute failed");
  }
  // Only tokens × projection floats are read, so padding columns past the real tokens never reach
  // out, which must hold that many floats.
  ggml_backend_tensor_get(g.output, out, 0, geo.tokens * static_cast<std::uint64_t>(projection_) * sizeof(float));
}

}  // namespace pimlet::ear
