/*
 * Keeps the newest 2 s of microphone audio and decides, on the transport thread, when to hand the
 * worker a request. That happens once a frame has passed the activity gate, no ticket is pending,
 * 300 ms have passed since the last request and at least 7,800 samples are buffered. The newest
 * window is then copied, gated again as a whole, and stored as a request. take_result reads the
 * worker's slot under the worker's own mutex and returns the worker to idle. It passes on only a
 * scored result that answers the pending ticket in the current generation.
 */
#include "audio/yamnet/yamnet_feed.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/yamnet/pcm_view.h"
#include "ear/pcm/pcm_kernels.h"

namespace pimlet {
namespace {

constexpr std::size_t kRingSamples = 32'000;  // 2 s at 16 kHz
constexpr std::uint64_t kFrameSamples = 320;
constexpr std::uint64_t kMinRequest = 7'800;
constexpr double kRequestGapMs = 300;
constexpr yamnet::GateSettings kGate{0.0012, 0.02, 6.0};

// Checking inside the member initializer rejects a null worker before anything else is built from
// it.
std::unique_ptr<yamnet::Worker> required(std::unique_ptr<yamnet::Worker> worker) {
  if (!worker) throw std::invalid_argument("YAMNet worker required");
  return worker;
}

}  // namespace

YamnetFeed::YamnetFeed(std::unique_ptr<yamnet::Worker> worker)
    : worker_(required(std::move(worker))), ring_(kRingSamples), pool_(1, yamnet::kWindowSamples) {}

YamnetFeed::~YamnetFeed() = default;

void YamnetFeed::close() {
  closed_ = true;
  worker_->close();
}

std::uint64_t YamnetFeed::feed_frame(const float* frame, std::size_t n, double now_ms, std::uint64_t samples_received) {
  if (closed_) throw std::logic_error("YAMNet host closed");
  if (!std::isfinite(now_ms) || samples_received < kFrameSamples || frame == nullptr || n == 0)
    throw std::invalid_argument("invalid YAMNet frame");
  ring_.append(frame, n);

  // active_ latches: one loud frame keeps it set until a request is stored or the snapshot fails
  // the gate.
  if (!active_) {
    const double r = audio::rms(frame, n);
    active_ = passes_activity_gate({frame, n}, kGate, r);
  }
  // Example: with the last request at 1,000 ms, a frame at 1,250 ms returns 0, and one at 1,300 ms
  // may submit.
  if (pending_ticket_ != 0 || !active_ || now_ms - last_request_ms_ < kRequestGapMs || ring_.fill() < kMinRequest)
    return 0;

  const std::uint64_t take = std::min<std::uint64_t>(ring_.fill(), yamnet::kWindowSamples);
  const auto end = static_cast<double>(ring_.total());
  // Takes ring positions total - take up to total, which is the newest take samples.
  std::optional<audio::AudioBlock> block = pool_.snapshot(ring_, end - static_cast<double>(take), end, 0, nullptr);
  if (!block) return 0;  // the worker still holds the slot
  // Gates the whole snapshot. A quiet one clears active_, so a fresh loud frame is needed before
  // the next try.
  if (!passes_activity_gate({block->data(), block->size()}, kGate, audio::rms(block->data(), block->size()))) {
    active_ = false;
    return 0;
  }
  if (block->size() == 0 || block->size() > yamnet::kWindowSamples || block->size() > samples_received)
    throw std::invalid_argument("invalid YAMNet request");
  const std::uint64_t ticket = worker_->store_request(std::move(*block), now_ms, samples_received);
  if (ticket == 0) return 0;  // busy or closed: the next frame tries again
  pending_ticket_ = ticket;
  pending_generation_ = generation_;
  last_request_ms_ = now_ms;
  active_ = false;
  return ticket;
}

std::optional<yamnet::Result> YamnetFeed::take_result() {
  std::optional<yamnet::Result> out;
  bool matched = false;
  {
    std::lock_guard lock(worker_->mutex_);
    if (worker_->status_ != yamnet::Worker::done) return std::nullopt;
    out = worker_->slot_;
    worker_->status_ = yamnet::Worker::idle;
    matched = out->ticket == pending_ticket_;
  }
  // Only a matching ticket clears pending. A result for another ticket is still taken out of the
  // slot, which frees the worker.
  if (matched) pending_ticket_ = 0;
  // Results from an older generation, after close, or with state empty or failed are dropped here,
  // after the ticket is already cleared.
  if (!matched || generation_ != pending_generation_ || closed_ || out->state != 0) return std::nullopt;
  return out;
}

}  // namespace pimlet
