#include "transport/native_port.h"

#include <cstdint>
#include <cstdlib>

#include "text/code_units.h"
#include "text/leading_number.h"

namespace pimlet::win {

int native_port_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultNativePort;
  // The length counts characters, not bytes.
  const std::size_t characters = count_code_points(*value);
  if (characters < 1 || characters > 15) return kDefaultNativePort;

  // A magnitude past 65535 is refused whatever its sign.
  const std::int64_t number = leading_integer(*value, 65535);
  return number >= 1 && number <= 65535 ? static_cast<int>(number) : kDefaultNativePort;
}

int native_port() {
  const char* value = std::getenv("PIMLET_NATIVE_PORT");
  return native_port_from(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace pimlet::win
