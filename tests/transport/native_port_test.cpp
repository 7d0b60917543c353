#include "transport/native_port.h"

#include <gtest/gtest.h>

#include <optional>

namespace pimlet::win {
namespace {

TEST(NativePort, EnvironmentValue) {
  const struct {
    std::optional<std::string_view> value;
    int port;
  } cases[] = {
      {std::nullopt, 8791},
      {"9000", 9000},
      {"1", 1},
      {"65535", 65535},
      {"0", 8791},
      {"65536", 8791},
      {"-1", 8791},
      {"word", 8791},
      {"", 8791},
      {"9000abc", 9000},  // a number followed by letters uses the number
      {"  9000", 9000},   // leading blanks are skipped
      {"+9000", 9000},
      {"900000000000000", 8791},   // 15 characters, out of range
      {"000000000009000", 9000},   // 15 characters
      {"0000000000009000", 8791},  // 16 characters is too long
      {"9000\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       9000},  // 15 characters
      {"99999999999", 8791},
  };
  for (const auto& c : cases) EXPECT_EQ(native_port_from(c.value), c.port) << c.value.value_or("(unset)");
}

}  // namespace
}  // namespace pimlet::win
