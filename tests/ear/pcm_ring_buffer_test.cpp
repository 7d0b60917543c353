/*
 * Checks a fixed-capacity float ring that keeps the newest samples, counts every appended sample
 * in a 64-bit total, and returns a held range of absolute positions as at most two pointer pieces
 * into its storage. Each ring is built by ring_of, whose samples carry their own absolute position
 * as value, so storage contents and views compare directly against plain position lists. The tests
 * cover where appends land, how clamp_range trims and splits a range, which inputs are refused,
 * and the limits of the position counters.
 */
#include "ear/pcm/pcm_ring_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace pimlet::audio {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Appends the given counts of samples whose values are their positions.
PcmRingBuffer ring_of(std::size_t capacity, const std::vector<std::size_t>& appends) {
  PcmRingBuffer ring(capacity);
  for (const std::size_t n : appends) {
    std::vector<float> samples(n);
    std::iota(samples.begin(), samples.end(), static_cast<float>(ring.total()));
    ring.append(samples.data(), n);
  }
  return ring;
}

// Joins the two pieces in order; a piece of size 0 adds nothing, so an empty view yields an empty
// vector.
std::vector<float> view_samples(const RingView& v) {
  std::vector<float> out(v.first, v.first + v.first_size);
  out.insert(out.end(), v.second, v.second + v.second_size);
  return out;
}

// Half-open: positions(6, 10) is {6, 7, 8, 9}, matching the end-exclusive ranges that clamp_range
// takes.
std::vector<float> positions(double from, double to) {
  std::vector<float> out;
  for (double p = from; p < to; ++p) out.push_back(static_cast<float>(p));
  return out;
}

TEST(PcmRingBuffer, AppendKeepsTheNewestSamplesInPlace) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::size_t> appends;
    std::size_t head, fill;
    std::uint64_t total;
    std::vector<float> storage;
  };
  // head is the next index to write. Smaller appends advance it around the storage: with capacity
  // 8 and appends {6, 4}, positions 8 and 9 land at indices 0 and 1 and head ends at 2. An append
  // of at least the capacity keeps only its last capacity samples, laid from index 0 with head
  // back at 0: capacity 5 after {3, 5} holds positions 3..7 at indices 0..4. Capacity 0 only
  // counts the total.
  const Case cases[] = {
      {"more than the capacity at once", 4, {10}, 0, 4, 10, {6, 7, 8, 9}},
      {"wrapping second append", 8, {6, 4}, 2, 8, 10, {8, 9, 2, 3, 4, 5, 6, 7}},
      {"partly filled", 5, {3}, 3, 3, 3, {0, 1, 2, 0, 0}},
      {"exactly the capacity after a partial fill", 5, {3, 5}, 0, 5, 8, {3, 4, 5, 6, 7}},
      {"many small appends", 3, {1, 1, 1, 1, 1}, 2, 3, 5, {3, 4, 2}},
      {"zero samples change nothing", 4, {2, 0}, 2, 2, 2, {0, 1, 0, 0}},
      {"capacity 0 only counts", 0, {7, 3}, 0, 0, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PcmRingBuffer ring = ring_of(c.capacity, c.appends);
    EXPECT_EQ(ring.capacity(), c.capacity);
    EXPECT_EQ(ring.head(), c.head);
    EXPECT_EQ(ring.fill(), c.fill);
    EXPECT_EQ(ring.total(), c.total);
    // Reads the whole storage, including slots never written, which the partly filled case expects
    // as 0.
    EXPECT_EQ(std::vector<float>(ring.storage(), ring.storage() + ring.capacity()), c.storage);
  }
}

TEST(PcmRingBuffer, ClampRangeGivesTheHeldPartInOrder) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::size_t> appends;
    double start, end;
    std::vector<float> expected;
    std::size_t first_index;  // storage index of the first piece when not empty
    std::size_t first_size;
  };
  // Ranges are cut to the held positions, total - fill up to total. In the wrapped ring (head 2,
  // positions 2..9), range 3..10 starts at index 3, runs 5 samples to the end of storage, then
  // continues with positions 8 and 9 from index 0. An end equal to the oldest position, as in 0..2
  // with oldest 2, holds nothing.
  const Case cases[] = {
      {"one piece", 4, {10}, 6, 10, positions(6, 10), 0, 4},
      {"wrapped into two pieces", 8, {6, 4}, 3, 10, positions(3, 10), 3, 5},
      {"start before the oldest sample", 8, {10}, -5, 3, positions(2, 3), 0, 1},
      {"everything held", 8, {6, 4}, -1e300, 1e300, positions(2, 10), 2, 6},
      {"everything held, unwrapped", 8, {10}, -1e300, 1e300, positions(2, 10), 0, 8},
      {"inner range without wrap", 8, {6, 4}, 4, 7, positions(4, 7), 4, 3},
      {"range that ends exactly at the wrap", 8, {6, 4}, 3, 8, positions(3, 8), 3, 5},
      {"range that starts at the wrap", 8, {6, 4}, 8, 10, positions(8, 10), 0, 2},
      {"end before start", 8, {10}, 7, 4, {}, 0, 0},
      {"wholly after the newest", 8, {10}, 12, 20, {}, 0, 0},
      {"wholly before the oldest", 8, {10}, 0, 2, {}, 0, 0},
      {"capacity 0", 0, {10}, 0, 10, {}, 0, 0},
      {"nothing appended", 4, {}, 0, 4, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PcmRingBuffer ring = ring_of(c.capacity, c.appends);
    const RingView view = ring.clamp_range(c.start, c.end);
    EXPECT_EQ(view_samples(view), c.expected);
    // An empty result must be all null pointers and zero sizes, not a zero-size piece inside
    // storage.
    if (c.expected.empty()) {
      EXPECT_EQ(view.first, nullptr);
      EXPECT_EQ(view.first_size, 0u);
      EXPECT_EQ(view.second, nullptr);
      EXPECT_EQ(view.second_size, 0u);
    } else {
      EXPECT_EQ(view.first, ring.storage() + c.first_index);
      EXPECT_EQ(view.first_size, c.first_size);
      // A non-empty view puts its second piece at the start of storage even when second_size is 0,
      // as in the range ending exactly at the wrap.
      EXPECT_EQ(view.second, ring.storage());
      EXPECT_EQ(view.second_size, c.expected.size() - c.first_size);
    }
  }
}

// Every refusal leaves the ring as it was.
TEST(PcmRingBuffer, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    void (*act)(PcmRingBuffer& ring);
    std::string message;
  };
  const Case cases[] = {
      {"fractional start", [](PcmRingBuffer& r) { r.clamp_range(2.5, 4); }, "Audio offsets must be finite integers"},
      {"NaN start", [](PcmRingBuffer& r) { r.clamp_range(kNaN, 4); }, "Audio offsets must be finite integers"},
      {"infinite end", [](PcmRingBuffer& r) { r.clamp_range(0, kInf); }, "Audio offsets must be finite integers"},
      {"fractional end", [](PcmRingBuffer& r) { r.clamp_range(0, 3.5); }, "Audio offsets must be finite integers"},
      {"append from the first storage sample", [](PcmRingBuffer& r) { r.append(r.storage(), 1); },
       "Audio append aliases ring storage"},
      {"append from the last storage sample", [](PcmRingBuffer& r) { r.append(r.storage() + 7, 1); },
       "Audio append aliases ring storage"},
      {"append past the position range",
       [](PcmRingBuffer& r) {
         const float x = 0;
         // With total 10, this count carries the total one past the largest 64-bit value when
         // size_t is 64 bits; x holds a single float, so the count must be rejected before
         // anything is copied from it.
         r.append(&x, std::numeric_limits<std::size_t>::max() - 9);
       },
       "Audio position overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh wrapped ring (head 2, fill 8, total 10), the state the checks below
    // compare against.
    PcmRingBuffer ring = ring_of(8, {6, 4});
    try {
      c.act(ring);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(ring.head(), 2u);
    EXPECT_EQ(ring.fill(), 8u);
    EXPECT_EQ(ring.total(), 10u);
    EXPECT_EQ(std::vector<float>(ring.storage(), ring.storage() + 8), (std::vector<float>{8, 9, 2, 3, 4, 5, 6, 7}));
  }
}

TEST(PcmRingBuffer, EdgeAppendsAndPositionLimits) {
  // Zero samples from inside the storage are no append at all; a source just past the storage is not
  // inside it.
  PcmRingBuffer ring = ring_of(4, {3});
  EXPECT_NO_THROW(ring.append(ring.storage() + 1, 0));
  EXPECT_EQ(ring.total(), 3u);
  std::vector<float> outside(8, 5.0f);
  PcmRingBuffer other(4);
  EXPECT_NO_THROW(other.append(outside.data(), 2));

  // A ring of capacity 0 counts without reading, which reaches the ends of the position ranges.
  const float x = 0;
  PcmRingBuffer counter(0);
  // 2^53 - 1 is the largest count a double holds exactly; clamp_range still accepts it, but one
  // more sample makes the next clamp_range throw even though a capacity-0 ring has nothing to
  // view.
  counter.append(&x, (std::uint64_t{1} << 53) - 1);
  EXPECT_NO_THROW(counter.clamp_range(0, 1));
  counter.append(&x, 1);
  // The inner catch checks the message and rethrows so that EXPECT_THROW can also check the type.
  EXPECT_THROW(
      {
        try {
          counter.clamp_range(0, 1);
        } catch (const std::overflow_error& e) {
          EXPECT_STREQ(e.what(), "Audio position exceeds reference integer range");
          throw;
        }
      },
      std::overflow_error);
  // Raising the total to the 64-bit maximum is allowed; the next one-sample append throws
  // overflow_error and leaves the total unchanged.
  counter.append(&x, std::numeric_limits<std::uint64_t>::max() - counter.total());
  EXPECT_EQ(counter.total(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(counter.append(&x, 1), std::overflow_error);
  EXPECT_EQ(counter.total(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace pimlet::audio
