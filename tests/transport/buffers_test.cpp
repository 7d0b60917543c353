#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/receive_buffer.h"
#include "transport/send_ring.h"

namespace pimlet::win {
namespace {

std::string contents(const SendRing& ring) {
  const auto [first, second] = ring.front();
  return std::string(first) + std::string(second);
}

TEST(SendRing, WrapsAndGrowsKeepingOrder) {
  SendRing ring(8);
  ring.push("abcdef");
  ring.drop(4);
  ring.push("ghij");  // wraps around the end
  EXPECT_EQ(ring.capacity(), 8u);
  EXPECT_FALSE(ring.front().second.empty());
  EXPECT_EQ(contents(ring), "efghij");

  ring.push("klm");  // 9 bytes needed: grows to twice the capacity, queued bytes moved to the front
  EXPECT_EQ(ring.capacity(), 16u);
  EXPECT_TRUE(ring.front().second.empty());
  EXPECT_EQ(contents(ring), "efghijklm");

  ring.push(std::string(40, 'x'));  // more than twice: grows to the needed size
  EXPECT_EQ(ring.capacity(), 49u);
  EXPECT_EQ(ring.size(), 49u);
  ring.drop(100);
  EXPECT_TRUE(ring.empty());
  ring.push("n");
  EXPECT_EQ(contents(ring), "n");
}

TEST(ReceiveBuffer, CompactsBeforeGrowing) {
  ReceiveBuffer buffer(16);
  std::memcpy(buffer.prepare(10), "0123456789", 10);
  buffer.commit(10);
  buffer.consume(8);
  EXPECT_EQ(buffer.unread(), "89");
  // 10 free bytes wanted, 6 at the end: the unread bytes move to the front instead of growing.
  std::memcpy(buffer.prepare(10), "abcdefghij", 10);
  buffer.commit(10);
  EXPECT_EQ(buffer.capacity(), 16u);
  EXPECT_EQ(buffer.unread(), "89abcdefghij");
  // Still too small after moving: max(twice the capacity, filled + room).
  buffer.prepare(30);
  EXPECT_EQ(buffer.capacity(), 42u);
  EXPECT_EQ(buffer.unread(), "89abcdefghij");
  buffer.consume(12);
  EXPECT_EQ(buffer.unread_size(), 0u);
  buffer.reserve(100);
  EXPECT_EQ(buffer.capacity(), 100u);
}

}  // namespace
}  // namespace pimlet::win
