/*
 * Tests HostBufferPool against FakeAllocator, which returns numbered handles and records every
 * allocation and free, and once against the real ggml CPU buffer type. A test calls request(size,
 * count) to start background preparation, wait_idle to let it settle, adopt to take the ready
 * buffers and give to hand buffers back. FakeAllocator guards its records with one mutex because
 * the pool calls allocate on a thread other than the test's. Its condition variable lets a test
 * freeze the first allocation mid-flight and change the request under it.
 */
#include "brain/model/host_buffer_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace pimlet::llama {
namespace {

// Hands out numbered stand-in buffers (never dereferenced by the pool) and records what happens
// to them; the first allocation can be held back until the test lets it go.
class FakeAllocator {
 public:
  // The lambdas capture this, so the fake must outlive every pool built from it; each test
  // declares the fake before the pool for that reason.
  HostBufferPool::Allocator allocator() {
    return {[this](std::size_t size) { return allocate(size); },
            [this](ggml_backend_buffer_t buffer) { release(buffer); }};
  }

  void hold_first_allocation() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    // Returns once allocate has reached the hold, so the caller knows an allocation is under way
    // before it changes the request.
    changed_.wait(lock, [this] { return held_; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  void fail_next(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::vector<std::size_t> allocated() {
    std::lock_guard lock(mutex_);
    return allocated_;
  }
  std::vector<std::size_t> freed() {
    std::lock_guard lock(mutex_);
    return freed_;
  }
  std::size_t size_of(ggml_backend_buffer_t buffer) {
    std::lock_guard lock(mutex_);
    return sizes_.at(buffer);
  }
  // Every buffer handed out was freed exactly once.
  bool all_freed_once() {
    std::lock_guard lock(mutex_);
    // Outside buffers are counted in given_, so a full tally is allocated plus given; for example,
    // two pool allocations and three outside buffers need five frees and no live handle.
    return live_.empty() && freed_.size() == allocated_.size() + given_.size();
  }
  ggml_backend_buffer_t outside_buffer(std::size_t size) {
    std::lock_guard lock(mutex_);
    auto buffer = reinterpret_cast<ggml_backend_buffer_t>(++next_);
    sizes_[buffer] = size;
    live_.insert(buffer);
    given_.push_back(size);
    return buffer;
  }

 private:
  ggml_backend_buffer_t allocate(std::size_t size) {
    std::unique_lock lock(mutex_);
    ++attempts_;
    if (holding_) {
      held_ = true;
      changed_.notify_all();
      // Waits with the lock released until let_go clears holding_; later calls pass straight
      // through unless holding is switched on again.
      changed_.wait(lock, [this] { return !holding_; });
    }
    // A failure still counts as an attempt but records nothing. fail_ stays set until fail_next
    // changes it.
    if (fail_) return nullptr;
    auto buffer = reinterpret_cast<ggml_backend_buffer_t>(++next_);
    sizes_[buffer] = size;
    live_.insert(buffer);
    allocated_.push_back(size);
    return buffer;
  }
  void release(ggml_backend_buffer_t buffer) {
    std::lock_guard lock(mutex_);
    // live_ must hold the handle exactly once, so a second free, or a handle the fake never made,
    // fails the test.
    EXPECT_EQ(live_.erase(buffer), 1u) << "freed twice or never made";
    freed_.push_back(sizes_[buffer]);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool held_ = false;
  bool fail_ = false;
  int attempts_ = 0;
  std::uintptr_t next_ = 0x1000;
  std::map<ggml_backend_buffer_t, std::size_t> sizes_;
  std::set<ggml_backend_buffer_t> live_;
  std::vector<std::size_t> allocated_;
  std::vector<std::size_t> given_;
  std::vector<std::size_t> freed_;
};

TEST(HostBufferPool, PreparesOnlyWhatIsMissing) {
  FakeAllocator fake;
  {
    HostBufferPool pool(fake.allocator());
    pool.request(64, 1);
    pool.wait_idle();
    EXPECT_EQ(fake.allocated(), std::vector<std::size_t>{64});
    // The pool counts the one buffer already ready toward the two requested, so only one more
    // allocation follows.
    pool.request(64, 2);  // one is ready already
    pool.wait_idle();
    EXPECT_EQ(fake.allocated(), (std::vector<std::size_t>{64, 64}));
    const auto ready = pool.adopt();
    EXPECT_EQ(ready.size(), 2u);
    pool.wait_idle();
    // Attempts stay at two after adopt and a further wait_idle: adopting clears the outstanding
    // request, so no replacement is made.
    EXPECT_EQ(fake.attempts(), 2) << "adoption cancels the request";
    EXPECT_TRUE(fake.freed().empty()) << "adopted buffers belong to the store";
    for (ggml_backend_buffer_t buffer : ready) pool.give(buffer);
  }
  EXPECT_TRUE(fake.all_freed_once());
}

TEST(HostBufferPool, NeverHoldsMoreThanFourReady) {
  FakeAllocator fake;
  {
    HostBufferPool pool(fake.allocator());
    pool.request(32, 10);
    pool.wait_idle();
    // Ten are requested, but allocation stops at max_ready, and no buffer is made only to be
    // dropped.
    EXPECT_EQ(fake.allocated().size(), HostBufferPool::max_ready);
    EXPECT_TRUE(fake.freed().empty()) << "no allocate-and-free churn beyond the limit";
  }
  EXPECT_TRUE(fake.all_freed_once());
}

TEST(HostBufferPool, ABufferOfAStaleSizeIsFreed) {
  FakeAllocator fake;
  {
    HostBufferPool pool(fake.allocator());
    fake.hold_first_allocation();
    pool.request(100, 1);
    fake.wait_until_held();
    pool.request(200, 1);  // the size changes while the first allocation is under way
    fake.let_go();
    pool.wait_idle();
    EXPECT_EQ(fake.allocated(), (std::vector<std::size_t>{100, 200}));
    // The 100-byte buffer finishes after the requested size became 200, so the pool frees it and
    // allocates one of the new size.
    EXPECT_EQ(fake.freed(), std::vector<std::size_t>{100});
    const auto ready = pool.adopt();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(fake.size_of(ready[0]), 200u);
    pool.give(ready[0]);
  }
  EXPECT_TRUE(fake.all_freed_once());
}

TEST(HostBufferPool, AFailedAllocationWaitsForTheNextRequest) {
  FakeAllocator fake;
  HostBufferPool pool(fake.allocator());
  fake.fail_next(true);
  pool.request(64, 3);
  pool.wait_idle();
  EXPECT_EQ(fake.attempts(), 1);
  fake.fail_next(false);
  pool.wait_idle();
  // A failed allocation is not retried on its own. Only the next request starts another attempt,
  // and that attempt asks for a single buffer.
  EXPECT_EQ(fake.attempts(), 1);
  pool.request(64, 1);
  pool.wait_idle();
  EXPECT_EQ(fake.attempts(), 2);
  EXPECT_EQ(pool.adopt().size(), 1u);
}

TEST(HostBufferPool, DestructionFreesEverythingStillQueued) {
  FakeAllocator fake;
  {
    HostBufferPool pool(fake.allocator());
    pool.request(64, 2);
    // Buffers given from outside join the pool's queue, and destruction must free them along with
    // whatever the pending request produced.
    for (std::size_t size : {1, 2, 3}) pool.give(fake.outside_buffer(size));
  }
  EXPECT_TRUE(fake.all_freed_once());
}

TEST(HostBufferPool, WorksOnARealBufferType) {
  HostBufferPool pool(ggml_backend_cpu_buffer_type());
  pool.request(1 << 20, 2);
  pool.wait_idle();
  auto ready = pool.adopt();
  ASSERT_EQ(ready.size(), 2u);
  for (ggml_backend_buffer_t buffer : ready) {
    // A real buffer may be larger than asked for, hence at least rather than equal.
    EXPECT_GE(ggml_backend_buffer_get_size(buffer), std::size_t{1} << 20);
    EXPECT_NE(ggml_backend_buffer_get_base(buffer), nullptr);
    pool.give(buffer);
  }
  pool.wait_idle();
}

}  // namespace
}  // namespace pimlet::llama
