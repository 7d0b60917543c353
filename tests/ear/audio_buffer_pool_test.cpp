/*
 * Exercises a pool of fixed-size float slots. snapshot copies a span of a PcmRingBuffer, then
 * optional padding, into a free slot and returns a counted AudioBlock handle, or an empty optional
 * when every slot is held. Each copy of a handle adds one to its slot's slot_users count, and each
 * destroyed or overwritten handle removes one. A slot therefore comes back only when its last
 * handle goes, and a block stays readable even after the pool is destroyed. The tests also pin the
 * exact messages for refused sizes and offsets, and run the pool against eight worker threads.
 */
#include "ear/pcm/audio_buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pimlet::audio {
namespace {

// A quiet NaN start offset, used to show that non-finite offsets are refused before any slot is
// claimed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends the whole vector in one call. The ring keeps only its newest capacity samples at their
// absolute positions, which the expected values in the tests below rely on.
void append_values(PcmRingBuffer& ring, const std::vector<float>& values) { ring.append(values.data(), values.size()); }

// A ring whose samples are their positions plus base.
PcmRingBuffer counting_ring(std::size_t capacity, std::size_t count, float base = 0.0f) {
  PcmRingBuffer ring(capacity);
  std::vector<float> values(count);
  // Position k gets the value base + k, so every read value shows where it came from. For example,
  // 10 samples with base 100 in a ring of 8 leave 102 to 109 at positions 2 to 9.
  std::iota(values.begin(), values.end(), base);
  append_values(ring, values);
  return ring;
}

// Copies a block's samples out so that whole blocks can be compared with EXPECT_EQ.
std::vector<float> contents(const AudioBlock& block) {
  return std::vector<float>(block.data(), block.data() + block.size());
}

// Returns the handle count of every slot, in slot order, so a test can check the state of the
// whole pool in one comparison.
std::vector<std::uint64_t> users(const AudioBufferPool& pool) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < pool.slot_count(); ++i) out.push_back(pool.slot_users(i));
  return out;
}

// Runs act and requires it to throw E with exactly the given what() text. An exception of any
// other type escapes and fails the test through gtest.
template <class E>
void expect_throw_message(const std::function<void()>& act, const std::string& message) {
  try {
    act();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(AudioBufferPool, SlotsAreClaimedInOrderAndFreedByTheirLastBlock) {
  // Each slot holds 480'320 samples, the size that RefusalsClaimNoSlot fills exactly with 480'000
  // ring samples plus 320 of padding.
  AudioBufferPool pool(6, 480'320);
  const PcmRingBuffer ring = counting_ring(480'000, 1'000);
  std::vector<AudioBlock> blocks;
  for (int i = 0; i < 6; ++i) {
    // The i-th snapshot takes positions 100*i up to 100*i+10 with no padding, so its first sample
    // must be 100*i.
    auto block = pool.snapshot(ring, 100 * i, 100 * i + 10, 0, nullptr);
    ASSERT_TRUE(block.has_value()) << i;
    EXPECT_EQ(contents(*block)[0], 100.0f * i);
    blocks.push_back(std::move(*block));
    // Slots are handed out in index order, so the i-th snapshot is the only user of slot i.
    EXPECT_EQ(pool.slot_users(i), 1u);
  }
  // With all six slots held, the pool refuses by returning an empty optional; it does not throw.
  EXPECT_FALSE(pool.snapshot(ring, 0, 10, 0, nullptr).has_value());
  EXPECT_EQ(users(pool), (std::vector<std::uint64_t>{1, 1, 1, 1, 1, 1}));

  // Slot 2 is shared by three handles; it stays taken until the last of them goes.
  const float* slot2 = blocks[2].data();
  AudioBlock copy = blocks[2];
  // A plain copy and a heap copy raise slot 2 to three users. The heap copy shows that destruction
  // releases a hold, as well as assignment.
  auto* other = new AudioBlock(copy);
  EXPECT_EQ(pool.slot_users(2), 3u);
  blocks[2] = AudioBlock();
  delete other;
  // copy still holds slot 2, so the pool still has no free slot.
  EXPECT_FALSE(pool.snapshot(ring, 0, 10, 0, nullptr).has_value());
  copy = AudioBlock();
  EXPECT_EQ(users(pool), (std::vector<std::uint64_t>{1, 1, 0, 1, 1, 1}));
  // Slot 2 is now the only free slot, so this snapshot must land in the same storage and overwrite
  // it with 500 to 509.
  auto again = pool.snapshot(ring, 500, 510, 0, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data(), slot2);
  EXPECT_EQ(contents(*again), [] {
    std::vector<float> v(10);
    std::iota(v.begin(), v.end(), 500.0f);
    return v;
  }());
  EXPECT_EQ(users(pool), (std::vector<std::uint64_t>{1, 1, 1, 1, 1, 1}));
}

TEST(AudioBufferPool, HandleCopiesCountOnceEach) {
  AudioBufferPool pool(2, 16);
  const PcmRingBuffer ring = counting_ring(16, 16);
  AudioBlock a = *pool.snapshot(ring, 0, 4, 0, nullptr);
  {
    // Copy construction adds exactly one user.
    AudioBlock b = a;
    EXPECT_EQ(pool.slot_users(0), 2u);
    // Self-assignment through a reference must neither drop the count to zero nor raise it.
    AudioBlock& self = b;
    b = self;  // copy-and-swap: no count changes
    EXPECT_EQ(pool.slot_users(0), 2u);
    // A move transfers the hold: the count stays at 2 and the source is left with null data and
    // size 0.
    AudioBlock moved(std::move(b));
    EXPECT_EQ(pool.slot_users(0), 2u);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
  }
  // Leaving the scope destroyed b, which was already empty, and moved, so a is again the only
  // holder of slot 0.
  EXPECT_EQ(pool.slot_users(0), 1u);

  // Assigning a block of another slot releases the old one.
  AudioBlock c = *pool.snapshot(ring, 4, 8, 0, nullptr);
  // d starts on slot 0, raising its count to 2. Reassigning d to c's slot 1 drops slot 0 back to 1
  // and raises slot 1 to 2.
  AudioBlock d = a;
  d = c;
  EXPECT_EQ(users(pool), (std::vector<std::uint64_t>{1, 2}));

  // Empty blocks touch no slot.
  AudioBlock empty, empty_copy(empty);
  empty = empty_copy;
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(users(pool), (std::vector<std::uint64_t>{1, 2}));
}

TEST(AudioBufferPool, SnapshotCopiesRangeThenPadding) {
  const PcmRingBuffer main = counting_ring(8, 10, 100.0f);   // holds 102 ... 109 at positions 2 ... 9
  const PcmRingBuffer three = counting_ring(8, 3, 1.0f);     // holds a, b, c = 1, 2, 3
  const PcmRingBuffer wrapped = counting_ring(4, 6, 50.0f);  // holds 52 ... 55, wrapped in storage
  const PcmRingBuffer empty_ring(4);
  struct Case {
    const char* name;
    double start, end;
    std::size_t padding;
    const PcmRingBuffer* padding_ring;
    std::vector<float> expected;
  };
  // The cases pin these rules. The range [start, end) is clamped to the positions the ring still
  // holds. Padding follows the range: zeros when there is no padding ring or the ring is empty,
  // otherwise the padding ring's newest padding samples in order. When padding exceeds what the
  // ring holds, its samples repeat from the oldest. For example, padding 5 from three gives
  // 1,2,3,1,2, and padding 2 gives 2,3.
  const Case cases[] = {
      {"range only", 3, 6, 0, nullptr, {103, 104, 105}},
      {"wrapped range clamped to what is held", -4, 99, 0, nullptr, {102, 103, 104, 105, 106, 107, 108, 109}},
      {"zeros without a padding ring", 8, 10, 3, nullptr, {108, 109, 0, 0, 0}},
      {"short padding ring repeats", 9, 10, 5, &three, {109, 1, 2, 3, 1, 2}},
      {"newest padding samples", 9, 10, 2, &three, {109, 2, 3}},
      {"padding from a wrapped ring", 9, 10, 3, &wrapped, {109, 53, 54, 55}},
      {"cyclic over both pieces", 9, 10, 6, &wrapped, {109, 52, 53, 54, 55, 52, 53}},
      {"empty padding ring gives zeros", 9, 10, 2, &empty_ring, {109, 0, 0}},
      {"empty range without padding", 5, 5, 0, nullptr, {}},
      {"empty range with padding", 20, 30, 2, &three, {2, 3}},
  };
  // One slot, dirtied first, so that every case shows what it writes itself.
  AudioBufferPool pool(1, 16);
  // Sixteen samples from -1000 upwards fill the whole slot, so any position a case fails to write
  // shows up as a negative value.
  const PcmRingBuffer dirt = counting_ring(16, 16, -1000.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)*pool.snapshot(dirt, 0, 16, 0, nullptr);
    // The dirt snapshot was a temporary and was already released; without that release this call
    // would find no slot.
    auto block = pool.snapshot(main, c.start, c.end, c.padding, c.padding_ring);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->size(), c.expected.size());
    EXPECT_EQ(contents(*block), c.expected);
    // Even the empty-range case with no padding claims the slot, and returns a block of size 0.
    EXPECT_EQ(pool.slot_users(0), 1u);
  }
  // The last iteration's block went out of scope, so the single slot is free again.
  EXPECT_EQ(pool.slot_users(0), 0u);
}

TEST(AudioBufferPool, RefusalsClaimNoSlot) {
  AudioBufferPool pool(2, 480'320);
  const PcmRingBuffer ring = counting_ring(480'000, 480'000);
  // A zero-capacity ring given one append of 2^53 samples. Padding 1 taken from it is refused with
  // overflow_error.
  const PcmRingBuffer bad_padding_ring = [] {
    PcmRingBuffer r(0);
    const float x = 0;
    r.append(&x, std::uint64_t{1} << 53);
    return r;
  }();
  // 480'000 + 321 is one sample more than the slot's 480'320, so the request is refused with
  // length_error.
  expect_throw_message<std::length_error>([&] { pool.snapshot(ring, 0, 480'000, 321, nullptr); },
                                          "Audio snapshot exceeds pool capacity");
  // Padding as large as the whole slot, on top of a full range, is also refused.
  expect_throw_message<std::length_error>([&] { pool.snapshot(ring, 0, 480'000, 480'320, nullptr); },
                                          "Audio snapshot exceeds pool capacity");
  expect_throw_message<std::invalid_argument>([&] { pool.snapshot(ring, kNaN, 10, 0, nullptr); },
                                              "Audio offsets must be finite integers");
  expect_throw_message<std::overflow_error>([&] { pool.snapshot(ring, 0, 10, 1, &bad_padding_ring); },
                                            "Audio position exceeds reference integer range");
  // None of the refusals above left any slot counted.
  EXPECT_EQ(users(pool), (std::vector<std::uint64_t>{0, 0}));

  // A request exactly at capacity succeeds: 480'000 ring samples, then 320 zeros because no
  // padding ring is given.
  auto full = pool.snapshot(ring, 0, 480'000, 320, nullptr);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 480'320u);
  // Position k holds k, so the last sample of the range is 479'999, and index 480'319 falls in the
  // zero padding.
  EXPECT_EQ(full->data()[479'999], 479'999.0f);
  EXPECT_EQ(full->data()[480'319], 0.0f);

  // A range larger than a slot fails even with no padding.
  AudioBufferPool small(1, 100);
  // 101 range samples cannot fit a 100-sample slot, even without padding, and the slot stays
  // unclaimed.
  expect_throw_message<std::length_error>([&] { small.snapshot(ring, 0, 101, 0, nullptr); },
                                          "Audio snapshot exceeds pool capacity");
  EXPECT_EQ(small.slot_users(0), 0u);
}

TEST(AudioBufferPool, InvalidCapacities) {
  // The cases are zero slots, zero samples, and products that reach 2^62 or overflow, such as 2 x
  // 2^61 and 1 x 2^62. AllocationFailurePropagates shows that 2^62 - 1 samples in one slot pass
  // this check.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1},
                                                       {1, 0},
                                                       {2, std::size_t{1} << 61},
                                                       {1, std::size_t{1} << 62},
                                                       {std::size_t{1} << 62, 1},
                                                       {std::numeric_limits<std::size_t>::max(), 2}};
  for (const auto& [slots, samples] : cases) {
    SCOPED_TRACE(std::to_string(slots) + " x " + std::to_string(samples));
    expect_throw_message<std::invalid_argument>([&] { AudioBufferPool pool(slots, samples); },
                                                "Invalid audio pool capacity");
  }
}

// A capacity just below the refused bound passes validation, so the allocator's std::bad_alloc
// reaches the caller unchanged.
TEST(AudioBufferPool, AllocationFailurePropagates) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on impossible sizes instead of failing";
#else
  // Within the size bound, yet no machine has 2^64 - 4 bytes for one slot.
  EXPECT_THROW(AudioBufferPool(1, (std::size_t{1} << 62) - 1), std::bad_alloc);
#endif
}

// A block keeps its slot's storage usable after the pool is destroyed, and a copy can still read
// it once the original handle is reset.
TEST(AudioBufferPool, BlocksOutliveThePool) {
  const PcmRingBuffer ring = counting_ring(8, 8, 7.0f);
  std::optional<AudioBlock> block;
  {
    AudioBufferPool pool(1, 8);
    block = pool.snapshot(ring, 0, 8, 0, nullptr);
  }
  ASSERT_TRUE(block.has_value());
  // Base 7 makes the eight samples 7 to 14.
  EXPECT_EQ(contents(*block), (std::vector<float>{7, 8, 9, 10, 11, 12, 13, 14}));
  AudioBlock copy = *block;
  block.reset();
  EXPECT_EQ(copy.data()[7], 14.0f);
}

// The owner thread keeps snapshotting one ring while eight workers copy, check and release the blocks
// it hands out. A slot reused while a handle still holds it would show as a block whose samples
// change under its reader; every count must end at 0.
TEST(AudioBufferPool, WorkersShareAndReleaseBlocks) {
  // Eight workers share only three slots, so the owner often finds every slot held and has to
  // retry.
  constexpr std::size_t kSlots = 3, kSamples = 64, kWorkers = 8;
  constexpr int kSnapshots = 4'000;
  AudioBufferPool pool(kSlots, kSamples);
  // The ring capacity equals one snapshot's length, so each snapshot covers exactly the newest
  // frame.
  PcmRingBuffer ring(kSamples);

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<AudioBlock> queue;
  bool done = false;
  // Counts samples that differ from their block's first sample. Every frame is filled with one
  // value, so any difference means the slot was rewritten while a handle held it.
  std::atomic<int> torn{0};

  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        AudioBlock block;
        {
          std::unique_lock lock(mutex);
          // A worker sleeps until a block is queued or done is set. It returns only when done is
          // set and the queue is drained, so no queued block keeps a slot.
          wake.wait(lock, [&] { return done || !queue.empty(); });
          if (queue.empty()) return;
          block = std::move(queue.front());
          queue.pop_front();
        }
        // The block plus four copies raise the slot's count to five while the worker reads it.
        std::vector<AudioBlock> copies(4, block);
        for (const AudioBlock& copy : copies) {
          const float first = copy.data()[0];
          for (std::size_t i = 0; i < copy.size(); ++i) {
            if (copy.data()[i] != first) torn.fetch_add(1);
          }
        }
        // Copy assignment into an empty handle. clear() then destroys the copies, and assigned and
        // block go at the end of the iteration, so a worker holds nothing between blocks.
        AudioBlock assigned;
        assigned = copies.back();
        copies.clear();
      }
    });
  }

  std::vector<float> frame(kSamples);
  int sent = 0;
  while (sent < kSnapshots) {
    // The whole frame is filled with the value sent, so a block taken from this frame should be
    // uniform.
    std::fill(frame.begin(), frame.end(), static_cast<float>(sent));
    ring.append(frame.data(), frame.size());
    // The last kSamples positions are exactly the frame just appended. After a failed snapshot the
    // loop appends the same value again.
    const double total = static_cast<double>(ring.total());
    auto block = pool.snapshot(ring, total - kSamples, total, 0, nullptr);
    if (!block) {
      std::this_thread::yield();  // every slot is out: wait for a worker to let one go
      continue;
    }
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(*block));
    }
    // The notify comes after the lock is released, so a woken worker can take the mutex at once.
    wake.notify_one();
    ++sent;
  }
  {
    std::lock_guard lock(mutex);
    // done is set under the mutex, so a worker cannot miss the wakeup between checking its
    // predicate and starting to wait.
    done = true;
  }
  wake.notify_all();
  for (auto& t : workers) t.join();

  EXPECT_EQ(torn.load(), 0);
  // With every worker joined and every block dropped, each slot's count must be back at zero.
  EXPECT_EQ(users(pool), std::vector<std::uint64_t>(kSlots, 0));
}

}  // namespace
}  // namespace pimlet::audio
