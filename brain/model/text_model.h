#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace pimlet::llama {

// Gemma vocabulary: ids 0..262,143, one float per id in a logits row.
inline constexpr std::int32_t vocab_size = 262144;
// The id that marks each position of an image inside a prompt.
inline constexpr std::int32_t image_placeholder = 258880;
// Largest step that one forward may take.
inline constexpr std::int32_t max_step_tokens = 512;
// Largest step that may ask for every row (a speculative verify step).
inline constexpr std::int32_t max_verify_tokens = 8;

// What a step leaves behind.
enum class LogitsMode : std::int32_t {
  none = 0,  // no logits
  last = 1,  // the last row only
  all = 2,   // one row per token of the step
};

// Image embeddings for prefill_image: tokens × width floats, row by row.
struct ImageInput {
  const float* embeddings = nullptr;
  std::int32_t tokens = 0;
  std::int32_t width = 0;
};

struct MemoryReport {
  std::uint64_t device_total = 0;  // bytes of the device the model runs on
  std::uint64_t device_free = 0;
  std::uint64_t weights = 0;         // model bytes on the device plus host-buffer bytes
  std::uint64_t kv = 0;              // cache bytes
  std::uint64_t compute = 0;         // compute-buffer bytes
  std::uint64_t snapshot_bytes = 0;  // host bytes of stored snapshots
  std::uint64_t resident_count = 0;  // snapshots with a device slot of their own
  std::uint64_t host_count = 0;      // snapshots held in host memory only
};

struct Snapshot {
  // A saved token sequence. Entries are immutable, shared, and belong to the model that saved them.
  class Entry {
   public:
    virtual ~Entry() = default;
    virtual std::int32_t tokens() const = 0;  // tokens in the snapshot
    virtual std::uint64_t bytes() const = 0;  // host bytes the snapshot holds
  };
};

// One growing sequence of token ids with the logits of its last step.
class TextModel {
 public:
  virtual ~TextModel() = default;
  virtual std::int32_t size() const = 0;            // tokens held; position of the next token
  virtual std::int32_t capacity() const = 0;        // most tokens the model may hold
  virtual std::int32_t sliding_window() const = 0;  // sliding attention window in tokens
  virtual void forward(std::span<const std::int32_t> tokens, LogitsMode mode) = 0;
  // Row -1 is the last row; the pointer stays valid until the next operation on the model.
  virtual const float* logits(std::int32_t row) = 0;
  virtual void truncate(std::int32_t n) = 0;
  virtual std::shared_ptr<const Snapshot::Entry> save() = 0;
  virtual void restore(std::shared_ptr<const Snapshot::Entry> entry) = 0;
  virtual void clear() = 0;
  virtual void prefill_image(std::span<const std::int32_t> tokens, const ImageInput& image) = 0;
  virtual void maintain(const std::function<bool()>& stop) = 0;
  virtual MemoryReport memory() = 0;
};

// The placeholder run [start, end) of an image prompt.
struct ImageSpan {
  std::int32_t start = 0;
  std::int32_t end = 0;
};

// Checks shared by every text model so that all of them refuse alike (std::invalid_argument).
void check_step(std::span<const std::int32_t> tokens, LogitsMode mode, std::int64_t held, std::int64_t capacity);

// Also std::logic_error "Image prefill requires empty caches" when model_not_empty.
ImageSpan check_image_prefill(std::span<const std::int32_t> tokens, const ImageInput& image, bool model_not_empty,
                              std::int32_t width, std::int64_t capacity);

// Refuses a capacity outside 1..262,144 (constructors of every text model).
void check_capacity(std::int64_t capacity);

}  // namespace pimlet::llama
