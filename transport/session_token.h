#pragma once

#include <string>
#include <string_view>

namespace pimlet::win {

// The per-run session token: 24 random bytes as 48 lower-case hexadecimal digits, high nibble
// first. Throws "Preview token failed" when no random bytes can be had.
std::string make_session_token();

// Compares a presented token with the session token in time that does not depend on where they
// differ. The token is a secret of the run: it is never logged.
bool same_token(std::string_view presented, std::string_view token) noexcept;

}  // namespace pimlet::win
