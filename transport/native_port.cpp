#include "transport/native_port.h"

#include <cstdint>
#include <cstdlib>

#include "text/code_units.h"

namespace pimlet::win {

int native_port_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultNativePort;
  // The length counts characters, not bytes.
  const std::size_t characters = count_code_points(*value);
  if (characters < 1 || characters > 15) return kDefaultNativePort;

  std::string_view text = *value;
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::int64_t number = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    number = number * 10 + (text[at++] - '0');
    if (number > 65535) return kDefaultNativePort;  // also keeps the sum from overflowing
  }
  if (negative) number = -number;
  return number >= 1 && number <= 65535 ? static_cast<int>(number) : kDefaultNativePort;
}

int native_port() {
  const char* value = std::getenv("PIMLET_NATIVE_PORT");
  return native_port_from(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace pimlet::win
