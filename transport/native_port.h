#pragma once

#include <optional>
#include <string_view>

namespace pimlet::win {

inline constexpr int kDefaultNativePort = 8791;

// The preferred port from a "PIMLET_NATIVE_PORT" value: a value of 1 to 15 characters whose leading
// decimal number (after optional blanks and sign; letters after it are ignored) lies in 1..65535,
// else 8791.
int native_port_from(std::optional<std::string_view> value);

// The same rule applied to the process environment.
int native_port();

}  // namespace pimlet::win
