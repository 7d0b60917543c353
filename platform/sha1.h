#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pimlet::platform {

using Sha1Digest = std::array<unsigned char, 20>;

// SHA-1 of the bytes; none when the crypto library cannot compute it. Used where a protocol
// demands SHA-1 (the WebSocket handshake), never for anything that must resist forgery.
std::optional<Sha1Digest> sha1(std::string_view bytes) noexcept;

}  // namespace pimlet::platform
