/*
 * Checks that cut_thread_name keeps at most 15 bytes of a name and cuts earlier rather than
 * through a multi-byte UTF-8 sequence: the last row is 14 bytes plus a two-byte sequence, so only
 * the 14 remain.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>

namespace pimlet::platform {
namespace {

TEST(ThreadName, CutToFifteenBytes) {
  const struct {
    std::string_view name;
    std::string_view stored;
  } cases[] = {
      {"pimlet transport", "pimlet transpor"},      {"pimlet file opener", "pimlet file ope"},
      {"pimlet loader", "pimlet loader"},           {"exactly15chars!", "exactly15chars!"},
      {"fourteen chars\xC3\xA9", "fourteen chars"},  // never inside a UTF-8 sequence
  };
  for (const auto& c : cases) EXPECT_EQ(cut_thread_name(c.name), c.stored) << c.name;
}

}  // namespace
}  // namespace pimlet::platform
