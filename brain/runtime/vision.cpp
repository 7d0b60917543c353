/*
 * Wraps an mtmd context for picture encoding. load opens the projector file against the already
 * loaded target model and refuses one without a vision encoder. encode validates an RGB buffer,
 * tokenizes one image marker into chunks, encodes the image chunk and copies tokens × width floats
 * out. A Vision built without a context returns all-zero embeddings of a fixed token count
 * instead. mtmd's log output is routed through on_mtmd_log into the brain's log.
 */
#include "brain/runtime/vision.h"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include <mtmd.h>

#include "brain/runtime/runtime_log.h"

namespace pimlet::llama {
namespace {

constexpr std::uint64_t max_pixels = 24000000;
constexpr int mtmd_threads = 4;
constexpr int mtmd_image_max_tokens = 280;

// Adapter from mtmd's C callback signature; the user-data pointer is ignored.
void forward_mtmd_log(ggml_log_level level, const char* text, void*) { on_mtmd_log(level, text); }

// Deleters so the bitmap and the chunk list are freed on every exit from encode, throws included.
struct BitmapFree {
  void operator()(mtmd_bitmap* bitmap) const { mtmd_bitmap_free(bitmap); }
};
struct ChunksFree {
  void operator()(mtmd_input_chunks* chunks) const { mtmd_input_chunks_free(chunks); }
};

}  // namespace

void on_mtmd_log(int level, const char* text) {
  thread_local std::string buffer;
  thread_local int last_level = 0;
  // A continuation piece carries no level of its own, so it inherits the level of the piece it
  // extends.
  if (level != GGML_LOG_LEVEL_CONT) last_level = level;
  // Only warnings and errors are kept; any other text, including the continuations of an info
  // line, is dropped before it reaches the buffer.
  if ((last_level != GGML_LOG_LEVEL_WARN && last_level != GGML_LOG_LEVEL_ERROR) || text == nullptr) return;
  buffer += text;
  // Text is held per thread until a piece ends in a newline; then the buffer is written as one
  // line without that newline.
  if (!buffer.empty() && buffer.back() == '\n') {
    buffer.pop_back();
    log_line("[mtmd] " + buffer);
    buffer.clear();
  }
}

Vision::Vision(std::int32_t width, std::int32_t fixed_tokens) : width_(width), fixed_tokens_(fixed_tokens) {}

Vision::Vision(mtmd_context* context, std::int32_t width) : context_(context), width_(width) {}

Vision::~Vision() {
  if (context_ != nullptr) mtmd_free(context_);
}

std::unique_ptr<Vision> Vision::load(const std::string& projector_path, const llama_model* model,
                                     ggml_backend_dev_t device) {
  mtmd_log_set(forward_mtmd_log, nullptr);
  mtmd_context_params params = mtmd_context_params_default();
  // A null device keeps the projector on the CPU.
  params.use_gpu = device != nullptr;
  params.device = device;
  params.n_threads = mtmd_threads;
  params.print_timings = false;
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
  params.warmup = false;
  params.image_max_tokens = mtmd_image_max_tokens;
  mtmd_context* context = mtmd_init_from_file(projector_path.c_str(), model, params);
  if (context == nullptr) throw std::runtime_error("Gemma vision projector failed to load: " + projector_path);
  if (!mtmd_support_vision(context)) {
    mtmd_free(context);
    throw std::runtime_error("Gemma projector has no vision encoder: " + projector_path);
  }
  // The private constructor is reached through new; if that allocation throws, no Vision owns the
  // context yet, so it is freed here before rethrowing.
  try {
    // The width is the model's input embedding size, so every soft token has as many floats as a
    // token embedding.
    return std::unique_ptr<Vision>(new Vision(context, llama_model_n_embd_inp(model)));
  } catch (...) {
    mtmd_free(context);
    throw;
  }
}

ImageEmbedding Vision::encode(std::span<const std::uint8_t> rgb, std::int32_t width, std::int32_t height) const {
  // Refuses non-positive sides, more than max_pixels pixels, or a buffer that is not exactly width
  // × height × 3 bytes; 640 × 480 needs 921,600 bytes. The products are taken in 64 bits, so large
  // sides cannot overflow.
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels ||
      rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    throw std::invalid_argument("Invalid RGB image dimensions");
  ImageEmbedding embedding;
  embedding.width = width_;
  // Without a projector: fixed_tokens rows of zeros, e.g. 256 tokens at width 2560 give 655,360
  // floats.
  if (context_ == nullptr) {
    embedding.tokens = fixed_tokens_;
    embedding.values.assign(static_cast<std::size_t>(fixed_tokens_) * static_cast<std::size_t>(width_), 0.0f);
    return embedding;
  }
  const std::unique_ptr<mtmd_bitmap, BitmapFree> bitmap(
      mtmd_bitmap_init(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgb.data()));
  const std::unique_ptr<mtmd_input_chunks, ChunksFree> chunks(mtmd_input_chunks_init());
  if (!bitmap || !chunks) throw std::bad_alloc();
  const char* marker = mtmd_default_marker();
  // The prompt is only mtmd's default marker, so the chunks hold the picture and perhaps text
  // around it; the loop below searches them.
  const mtmd_input_text text{marker, std::strlen(marker), false, true};
  const mtmd_bitmap* bitmaps[] = {bitmap.get()};
  const std::int32_t result = mtmd_tokenize(context_, chunks.get(), &text, bitmaps, 1);
  if (result != 0) throw std::runtime_error("Image preprocessing failed (" + std::to_string(result) + ")");
  const mtmd_input_chunk* image = nullptr;
  // The first image chunk wins; the loop condition stops as soon as one is found.
  for (std::size_t i = 0, n = mtmd_input_chunks_size(chunks.get()); i < n && image == nullptr; ++i) {
    const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
    if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE) image = chunk;
  }
  if (image == nullptr) throw std::runtime_error("Image preprocessing produced no image");
  const std::size_t n = mtmd_input_chunk_get_n_tokens(image);
  // The count is checked against max_soft_tokens before the encode runs.
  if (n == 0 || n > static_cast<std::size_t>(max_soft_tokens))
    throw std::runtime_error("Image soft-token count out of range (" + std::to_string(n) + ")");
  if (mtmd_encode_chunk(context_, image) != 0) throw std::runtime_error("Image encoding failed");
  const float* output = mtmd_get_output_embd(context_);
  if (output == nullptr) throw std::runtime_error("Image encoding failed");
  embedding.tokens = static_cast<std::int32_t>(n);
  // The output is read from the context's buffer and copied into the embedding, n × width floats.
  embedding.values.assign(output, output + n * static_cast<std::size_t>(width_));
  return embedding;
}

}  // namespace pimlet::llama
