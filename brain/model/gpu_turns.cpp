#include "brain/model/gpu_turns.h"

#include <atomic>
#include <mutex>

#include "llama.h"

namespace pimlet::llama {
namespace {

struct TurnSlot {
  std::mutex mutex;  // guards current only; no hook is ever called under it
  std::atomic<bool> installed{false};
  std::shared_ptr<const GpuTurns> current;
};

TurnSlot& slot() {
  static TurnSlot instance;
  return instance;
}

// Calls leave when the decode is over, also if the decode threw.
class LeaveOnExit {
 public:
  explicit LeaveOnExit(std::shared_ptr<const GpuTurns> turn) : turn_(std::move(turn)) {}
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;
  ~LeaveOnExit() noexcept(false) {
    if (turn_) turn_->leave();
  }

 private:
  std::shared_ptr<const GpuTurns> turn_;
};

}  // namespace

void install_gpu_turns(GpuTurns pair) {
  std::shared_ptr<const GpuTurns> previous;  // released after unlocking: a decode may still hold it
  TurnSlot& s = slot();
  std::lock_guard lock(s.mutex);
  previous = std::move(s.current);
  if (pair.enter && pair.leave) {
    s.current = std::make_shared<const GpuTurns>(std::move(pair));
    s.installed.store(true, std::memory_order_release);
  } else {
    s.installed.store(false, std::memory_order_release);
  }
}

std::shared_ptr<const GpuTurns> take_gpu_turn() {
  TurnSlot& s = slot();
  if (!s.installed.load(std::memory_order_acquire)) return {};
  std::shared_ptr<const GpuTurns> turn;
  {
    std::lock_guard lock(s.mutex);
    turn = s.current;
  }
  if (turn) turn->enter();
  return turn;
}

int decode_in_turn(llama_context* context, const llama_batch& batch) {
  LeaveOnExit turn(take_gpu_turn());
  return llama_decode(context, batch);
}

}  // namespace pimlet::llama
