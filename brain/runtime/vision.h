#pragma once

// The vision projector of the loaded model: turns an RGB picture into soft-token embeddings that
// stand in a prompt's image placeholder span.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct mtmd_context;
struct llama_model;
typedef struct ggml_backend_device* ggml_backend_dev_t;

namespace pimlet::llama {

// Soft tokens one after the other, tokens × width floats.
struct ImageEmbedding {
  std::vector<float> values;
  std::int32_t tokens = 0;
  std::int32_t width = 0;
};

class Vision {
 public:
  // Most soft tokens one picture may take in a prompt.
  static constexpr std::int32_t max_soft_tokens = 512;

  // Without a projector every picture becomes fixed_tokens all-zero soft tokens (the fake model).
  Vision(std::int32_t width, std::int32_t fixed_tokens);
  // Loads the projector beside the target model. Throws std::runtime_error "Gemma vision projector
  // failed to load: " + path, or "Gemma projector has no vision encoder: " + path.
  static std::unique_ptr<Vision> load(const std::string& projector_path, const llama_model* model,
                                      ggml_backend_dev_t device);
  ~Vision();
  Vision(const Vision&) = delete;
  Vision& operator=(const Vision&) = delete;

  // rgb: height rows of width × 3 bytes. Throws std::invalid_argument "Invalid RGB image dimensions";
  // the projector's failures are std::runtime_error.
  ImageEmbedding encode(std::span<const std::uint8_t> rgb, std::int32_t width, std::int32_t height) const;

  bool has_projector() const { return context_ != nullptr; }
  std::int32_t width() const { return width_; }
  std::int32_t fixed_tokens() const { return fixed_tokens_; }

 private:
  Vision(mtmd_context* context, std::int32_t width);

  mtmd_context* context_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t fixed_tokens_ = 0;
};

// mtmd's log callback: joins continuation pieces and writes its warnings and errors as "[mtmd] " lines.
void on_mtmd_log(int level, const char* text);

}  // namespace pimlet::llama
