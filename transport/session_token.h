#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pimlet::win {

// The per-run session token: 24 random bytes as 48 lower-case hexadecimal digits, high nibble
// first. Throws "Preview token failed" when no random bytes can be had.
std::string make_session_token();

// Compares a presented token with the session token in time that does not depend on where they
// differ. The token is a secret of the run: it is never logged.
bool same_token(std::string_view presented, std::string_view token) noexcept;

// The name of the cookie by which a page proves it was given the token: "pimlet_run_" and the port,
// since a browser keeps cookies per host, not per port, and two runs must not take each other's.
std::string run_cookie_name(int port);

// The value of the cookie `name` in a Cookie header ("a=1; b=2"), or nothing.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

}  // namespace pimlet::win
