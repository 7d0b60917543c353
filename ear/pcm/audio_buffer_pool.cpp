/*
 * Hands out read-only copies of ring audio in fixed, preallocated slots. snapshot checks the size
 * and runs the range queries first. It then claims the first slot whose user count moves from 0 to
 * 1, copies the samples in and wraps the slot in an AudioBlock. Each block copy adds one user and
 * each destruction removes one, so the slot can be claimed again once the count is back at 0. The
 * pool and its blocks share one State, so the buffers stay valid while any block holds it.
 */
#include "ear/pcm/audio_buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pimlet::audio {
namespace {

// Keeps the byte size of all slot buffers within 64 bits.
constexpr std::uint64_t kMaxPoolSamples = (std::uint64_t{1} << 62) - 1;

// memcpy needs valid pointers even for zero bytes, so empty spans are skipped.
std::size_t copy_view(const RingView& view, float* out) {
  if (view.first_size > 0) std::memcpy(out, view.first, view.first_size * sizeof(float));
  if (view.second_size > 0) std::memcpy(out + view.first_size, view.second, view.second_size * sizeof(float));
  return view.first_size + view.second_size;
}

// Fills count samples from the pad view, starting again at its oldest sample as often as needed.
void fill_cyclic(const RingView& pad, float* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t a = std::min(pad.first_size, count - done);
    std::memcpy(out + done, pad.first, a * sizeof(float));
    done += a;
    const std::size_t b = std::min(pad.second_size, count - done);
    if (b > 0) std::memcpy(out + done, pad.second, b * sizeof(float));
    done += b;
  }
}

}  // namespace

// The count is already 1 from snapshot's claim, so nothing is added here.
AudioBlock::AudioBlock(std::shared_ptr<pool_detail::State> state, std::size_t slot, std::size_t size)
    : state_(std::move(state)), slot_(slot), size_(size) {}

AudioBlock::AudioBlock(const AudioBlock& other)
    : state_(other.state_), slot_(other.slot_), size_(other.size_), offset_(other.offset_) {
  if (state_) state_->slots[slot_].users.fetch_add(1, std::memory_order_seq_cst);
}

// The moved handle takes over the unit of users; the source becomes an empty block.
AudioBlock::AudioBlock(AudioBlock&& other) noexcept
    : state_(std::move(other.state_)),
      slot_(std::exchange(other.slot_, 0)),
      size_(std::exchange(other.size_, 0)),
      offset_(std::exchange(other.offset_, 0)) {}

// other was copied or moved from the argument; after the swap it carries the old handle and
// releases it on return.
AudioBlock& AudioBlock::operator=(AudioBlock other) noexcept {
  swap(other);
  return *this;
}

// When the count drops to 0, the next snapshot may claim the slot and overwrite it.
AudioBlock::~AudioBlock() {
  if (state_) state_->slots[slot_].users.fetch_sub(1, std::memory_order_seq_cst);
}

const float* AudioBlock::data() const { return state_ ? state_->slots[slot_].samples.get() + offset_ : nullptr; }

void AudioBlock::swap(AudioBlock& other) noexcept {
  std::swap(state_, other.state_);
  std::swap(slot_, other.slot_);
  std::swap(size_, other.size_);
  std::swap(offset_, other.offset_);
}

AudioBufferPool::AudioBufferPool(std::size_t slot_count, std::size_t slot_samples) {
  // Dividing instead of multiplying keeps the check itself from overflowing: 8 slots of 2^60
  // samples fail, because the limit divided by 8 is below 2^60.
  if (slot_count == 0 || slot_samples == 0 || slot_samples > kMaxPoolSamples / slot_count) {
    throw std::invalid_argument("Invalid audio pool capacity");
  }
  auto state = std::make_shared<pool_detail::State>();
  // make_unique of an array value-initialises its elements, so every count starts at 0 and every
  // sample at 0.0f.
  state->slots = std::make_unique<pool_detail::Slot[]>(slot_count);
  state->slot_count = slot_count;
  state->slot_samples = slot_samples;
  for (std::size_t i = 0; i < slot_count; ++i) state->slots[i].samples = std::make_unique<float[]>(slot_samples);
  state_ = std::move(state);
}

std::optional<AudioBlock> AudioBufferPool::snapshot(const PcmRingBuffer& ring, double start, double end,
                                                    std::size_t padding, const PcmRingBuffer* padding_ring) {
  const RingView main = ring.clamp_range(start, end);
  const std::size_t m = main.first_size + main.second_size;
  const std::size_t capacity = state_->slot_samples;
  // m <= capacity is tested first, so capacity - m cannot wrap; for example, capacity 1000, m 900
  // and padding 150 throws.
  if (m > capacity || padding > capacity - m) throw std::length_error("Audio snapshot exceeds pool capacity");
  RingView pad;
  if (padding > 0 && padding_ring != nullptr) {
    const double p = static_cast<double>(padding_ring->total());
    pad = padding_ring->clamp_range(p - static_cast<double>(padding), p);
  }

  pool_detail::Slot* slot = nullptr;
  std::size_t index = 0;
  for (; index < state_->slot_count; ++index) {
    std::uint64_t expected = 0;
    // expected is reset on each pass, because a failed exchange overwrites it with the current
    // count.
    if (state_->slots[index].users.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
      slot = &state_->slots[index];
      break;
    }
  }
  if (slot == nullptr) return std::nullopt;

  float* out = slot->samples.get();
  copy_view(main, out);
  if (padding > 0) {
    // No padding ring, or one that holds nothing, gives silence.
    if (pad.first_size + pad.second_size == 0) {
      std::fill_n(out + m, padding, 0.0f);
    } else {
      fill_cyclic(pad, out + m, padding);
    }
  }
  return AudioBlock(state_, index, m + padding);
}

std::uint64_t AudioBufferPool::slot_users(std::size_t slot) const {
  return state_->slots[slot].users.load(std::memory_order_seq_cst);
}

}  // namespace pimlet::audio
