#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ear/engine/encoder_geometry.h"

struct ggml_tensor;
struct ggml_cgraph;
struct ggml_context;
typedef struct ggml_backend* ggml_backend_t;
typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
typedef struct ggml_backend_sched* ggml_backend_sched_t;
typedef struct ggml_backend_device* ggml_backend_dev_t;

namespace pimlet::ear {

// The 16 tensors of one transformer block of the audio tower.
struct EncoderBlock {
  ggml_tensor* ln1_w; ggml_tensor* ln1_b;
  ggml_tensor* q_w; ggml_tensor* q_b;
  ggml_tensor* k_w; ggml_tensor* k_b;
  ggml_tensor* v_w; ggml_tensor* v_b;
  ggml_tensor* out_w; ggml_tensor* out_b;
  ggml_tensor* ln2_w; ggml_tensor* ln2_b;
  ggml_tensor* up_w; ggml_tensor* up_b;
  ggml_tensor* down_w; ggml_tensor* down_b;
};

struct EncoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* features = nullptr;   // (m, 128, 1, n)
  ggml_tensor* positions = nullptr;  // (width, t)
  ggml_tensor* mask = nullptr;       // (D, D, 1, K), or none
  ggml_tensor* output = nullptr;     // (projection, max(T, 17))
  EncoderGeometry geometry;
};

enum class ConvMode : std::int32_t { direct = 0, standard = 1 };

// Which towers load accepts: the product takes only the 0.6B sizes; any_size serves graph checks
// on small towers.
enum class TowerSizes { only_06b, any_size };

// The audio tower of the recogniser on ggml: log-mel features (128 bins per 10 ms frame) to audio
// embeddings of the decoder's width. Every large buffer is allocated at load for the frame
// capacity; one encoding at a time.
class AudioEncoder {
 public:
  static std::unique_ptr<AudioEncoder> load(const std::string& path, ggml_backend_dev_t device,
                                            std::uint64_t frame_capacity, std::int32_t threads, ConvMode mode,
                                            TowerSizes sizes = TowerSizes::only_06b);
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // 1 <= frames <= frame_capacity(); the caller checks.
  EncoderGraph build_graph(std::uint64_t frames);

  // One encoding of band-major features (frames values per bin, 128 bins): T x projection floats,
  // token-major, into `out`. Throws std::invalid_argument "Invalid encoder features" for no or too
  // many frames, and std::runtime_error for allocation or compute failures.
  void encode(const float* features, std::uint64_t frames, float* out);

  std::uint64_t frame_capacity() const { return frame_capacity_; }
  std::int32_t width() const { return width_; }
  std::int32_t projection() const { return projection_; }
  const std::vector<float>& positional_table() const { return positions_; }

 private:
  AudioEncoder() = default;
  ggml_tensor* require_tensor(const std::string& name) const;
  ggml_tensor* convolve(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input) const;

  ggml_backend_t device_backend_ = nullptr;
  ggml_backend_t cpu_backend_ = nullptr;
  ggml_backend_sched_t scheduler_ = nullptr;
  ggml_context* weights_ = nullptr;
  ggml_backend_buffer_t weight_buffer_ = nullptr;
  ggml_tensor* conv_w_[3] = {};
  ggml_tensor* conv_b_[3] = {};
  ggml_tensor* conv_out_ = nullptr;
  ggml_tensor* post_ln_w_ = nullptr;
  ggml_tensor* post_ln_b_ = nullptr;
  ggml_tensor* mlp1_w_ = nullptr;
  ggml_tensor* mlp1_b_ = nullptr;
  ggml_tensor* mlp2_w_ = nullptr;
  ggml_tensor* mlp2_b_ = nullptr;
  std::vector<EncoderBlock> blocks_;
  std::int32_t width_ = 0;
  std::int32_t heads_ = 0;
  std::int32_t projection_ = 0;
  float epsilon_ = 1e-5F;
  std::uint64_t frame_capacity_ = 0;
  ConvMode mode_ = ConvMode::standard;
  std::vector<unsigned char> graph_meta_;
  ggml_context* graph_context_ = nullptr;  // the last graph's context (its tensors live in graph_meta_)
  std::vector<float> staging_;
  std::vector<float> positions_;
  std::vector<float> mask_;
};

inline void destroy_audio_encoder(std::unique_ptr<AudioEncoder>& handle) { handle.reset(); }

}  // namespace pimlet::ear
