/*
 * Exercises AudioQueue, a bounded ring of audio entries, each tagged with an epoch and a segment.
 * Producers push PCM, markers and end entries under the epoch that begin returned, and a consumer
 * pops them into a buffer of at least one chunk. The tests cover the accepted capacities, how PCM
 * is cut into chunks, which epochs are accepted, and how a failed end, cancel, a new begin and
 * close change what is accepted. They also cover a producer that blocks on a full ring until a
 * pop, or the end of its epoch, releases it.
 */
#include "speech/audio_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pimlet::pocket {
namespace {

using Type = AudioQueue::EntryType;

// Consecutive distinct values, so a drained sequence equal to the input proves the samples kept
// their order and none was lost or repeated.
std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from = 0) {
  std::vector<std::int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

struct Drained {
  AudioQueue::Popped head;
  std::vector<std::int16_t> samples;
};

// Pops until pop returns nothing and keeps only the first count samples of each entry, so markers,
// whose count is 0, add no samples. The buffer is one chunk, the smallest pop accepts.
std::vector<Drained> drain(AudioQueue& q) {
  std::vector<Drained> out;
  std::vector<std::int16_t> buffer(AudioQueue::kChunkSamples);
  while (auto popped = q.pop(buffer)) {
    out.push_back({*popped, std::vector<std::int16_t>(buffer.begin(), buffer.begin() + popped->count)});
  }
  return out;
}

// Waits, without sleeping, until the queue holds `size` entries.
void await_size(const AudioQueue& q, std::uint64_t size) {
  while (q.stats().size != size) std::this_thread::yield();
}

TEST(AudioQueue, Capacity) {
  const struct {
    std::uint64_t capacity;
    bool ok;
  } cases[] = {{1, true}, {1024, true}, {0, false}, {1025, false}, {~0ULL, false}};
  for (const auto& c : cases) {
    if (c.ok) {
      AudioQueue q(c.capacity);
      EXPECT_EQ(q.stats().capacity, c.capacity);
      EXPECT_EQ(q.stats().size, 0u);
      continue;
    }
    try {
      AudioQueue q(c.capacity);
      ADD_FAILURE() << c.capacity << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid audio queue capacity");
    }
  }
}

TEST(AudioQueue, PushCutsIntoChunks) {
  AudioQueue q(8);
  const auto epoch = q.begin(7);
  const auto pcm = ramp(4000);
  // An empty push succeeds but queues nothing.
  EXPECT_TRUE(q.push(epoch, 3, {}));
  EXPECT_EQ(q.stats().size, 0u);
  ASSERT_TRUE(q.push_marker(epoch, 3, Type::begin));
  ASSERT_TRUE(q.push(epoch, 3, pcm));
  ASSERT_TRUE(q.push_end(epoch, 3, false));
  const auto got = drain(q);
  ASSERT_EQ(got.size(), 5u);
  // 4000 samples in chunks of 1920 come out as 1920 + 1920 + 160, between a begin and an end
  // marker that carry no samples.
  const std::uint64_t counts[] = {0, 1920, 1920, 160, 0};
  const Type types[] = {Type::begin, Type::pcm, Type::pcm, Type::pcm, Type::end};
  std::vector<std::int16_t> joined;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].head.epoch, epoch) << i;
    EXPECT_EQ(got[i].head.segment, 3u) << i;
    EXPECT_EQ(got[i].head.count, counts[i]) << i;
    EXPECT_EQ(got[i].head.type, types[i]) << i;
    joined.insert(joined.end(), got[i].samples.begin(), got[i].samples.end());
  }
  EXPECT_EQ(joined, pcm);
}

TEST(AudioQueue, EpochsAndRefusals) {
  AudioQueue q(4);
  const auto one = ramp(10);
  // Before any begin, the default Epoch is refused.
  EXPECT_FALSE(q.push(AudioQueue::Epoch{}, 0, one));  // nothing begun
  const auto first = q.begin(100);
  // The first begin gets serial 1, paired with the value passed to begin.
  EXPECT_EQ(first, (AudioQueue::Epoch{1, 100}));
  ASSERT_TRUE(q.push(first, 0, one));

  // Only the current epoch is accepted; a stale or forged one changes nothing.
  EXPECT_FALSE(q.push(AudioQueue::Epoch{1, 101}, 0, one));
  EXPECT_FALSE(q.push_marker(AudioQueue::Epoch{0, 100}, 0, Type::end));
  // Cancelling an epoch that is not current leaves the queued entry in place.
  q.cancel(AudioQueue::Epoch{2, 100});
  EXPECT_EQ(q.stats().size, 1u);

  // A new epoch drops what the last one left unread.
  const auto second = q.begin(200);
  EXPECT_EQ(second, (AudioQueue::Epoch{2, 200}));
  EXPECT_EQ(q.stats().size, 0u);
  EXPECT_FALSE(q.push(first, 0, one));
  // The serial keeps counting even when begin is given the same value again.
  const auto third = q.begin(200);
  EXPECT_EQ(third.serial, 3u);

  // After a failed end: the queued entries and the marker still pop, every later push fails.
  ASSERT_TRUE(q.push(third, 1, one));
  ASSERT_TRUE(q.push_end(third, 1, true));
  EXPECT_FALSE(q.push(third, 2, one));
  EXPECT_FALSE(q.push_marker(third, 2, Type::begin));
  EXPECT_FALSE(q.push_end(third, 2, false));
  auto got = drain(q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].head.type, Type::pcm);
  EXPECT_EQ(got[1].head.type, Type::end_failed);
  EXPECT_FALSE(q.push(third, 2, one));

  // A cancel clears the failure but leaves no epoch current.
  q.cancel(third);
  EXPECT_FALSE(q.push(third, 2, one));
  const auto fourth = q.begin(300);
  EXPECT_TRUE(q.push(fourth, 0, one));

  // A pcm marker would read as audio without samples.
  EXPECT_THROW(q.push_marker(fourth, 0, Type::pcm), std::invalid_argument);
  // The throw leaves the queue as it was: just the one pcm entry pushed under the fourth epoch.
  EXPECT_EQ(q.stats().size, 1u);
}

TEST(AudioQueue, SmallDestinationAndClose) {
  AudioQueue q(2);
  // 1919 is one sample short of a chunk. Pop checks the destination both when the queue is empty
  // and when it holds an entry, and throws before taking anything.
  std::vector<std::int16_t> small(1919);
  for (int filled = 0; filled < 2; ++filled) {
    if (filled == 1) {
      ASSERT_TRUE(q.push(q.begin(1), 0, ramp(5)));
    }
    try {
      (void)q.pop(small);
      ADD_FAILURE() << "small destination accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Audio destination too small");
    }
  }
  EXPECT_EQ(q.stats().size, 1u);  // the refused pop took nothing

  // This is the epoch the earlier begin(1) returned. After close it is refused, the queue is empty
  // and begin throws logic_error.
  const auto epoch = AudioQueue::Epoch{1, 1};
  q.close();
  EXPECT_EQ(q.stats().size, 0u);
  EXPECT_FALSE(q.push(epoch, 0, ramp(5)));
  EXPECT_FALSE(q.push_end(epoch, 0, false));
  try {
    (void)q.begin(2);
    ADD_FAILURE() << "begin after close";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Audio queue is closed");
  }
}

TEST(AudioQueue, FullQueueBlocksUntilPop) {
  // With capacity 1, a push of two chunks plus 5 samples fills the ring with its first chunk, so
  // push cannot return until the consumer has made room twice.
  AudioQueue q(1);
  const auto epoch = q.begin(1);
  const auto pcm = ramp(2 * AudioQueue::kChunkSamples + 5);
  auto producer = std::async(std::launch::async, [&] { return q.push(epoch, 4, pcm); });
  // Waiting until the first chunk is queued makes sure the timeout below measures the producer
  // blocked on the second chunk, not a producer that has not started yet.
  await_size(q, 1);
  // The second chunk has no room: the producer stays inside push while nothing is popped.
  EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(q.stats().size, 1u);

  std::vector<std::int16_t> joined, buffer(AudioQueue::kChunkSamples);
  // The ring can be empty while the producer is between chunks, so an empty pop yields and retries
  // instead of ending the loop.
  while (joined.size() < pcm.size()) {
    if (auto popped = q.pop(buffer)) {
      EXPECT_EQ(popped->type, Type::pcm);
      joined.insert(joined.end(), buffer.begin(), buffer.begin() + popped->count);
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(joined, pcm);
}

// Every way of ending an epoch releases a producer blocked on the full ring, with false, and
// leaves nothing of its audio behind.
TEST(AudioQueue, BlockedProducerIsReleased) {
  enum class How { cancel, begin, close };
  const struct {
    const char* name;
    How how;
    bool marker;
  } cases[] = {
      {"cancel", How::cancel, false}, {"cancel marker", How::cancel, true}, {"new epoch", How::begin, false},
      {"close", How::close, false},   {"close marker", How::close, true},
  };
  // Each case fills the single slot, then starts a producer (3000 samples of pcm, or an end
  // marker) that blocks on it. Ending the epoch must make that push return false and also drop the
  // entry queued before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioQueue q(1);
    const auto epoch = q.begin(9);
    ASSERT_TRUE(q.push(epoch, 0, ramp(3)));
    auto producer = std::async(std::launch::async,
                               [&] { return c.marker ? q.push_end(epoch, 0, false) : q.push(epoch, 1, ramp(3000)); });
    EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    switch (c.how) {
      case How::cancel:
        q.cancel(epoch);
        break;
      case How::begin:
        (void)q.begin(10);
        break;
      case How::close:
        q.close();
        break;
    }
    EXPECT_FALSE(producer.get());
    EXPECT_EQ(q.stats().size, 0u);
    EXPECT_TRUE(drain(q).empty());
  }
}

}  // namespace
}  // namespace pimlet::pocket
