#pragma once

#include <string>
#include <string_view>

namespace pimlet::win {

struct HttpRequest;

// The Sec-WebSocket-Accept value of a key: base64 of the SHA-1 of the key and the protocol's GUID.
// Throws "Preview digest failed" when the digest cannot be computed.
std::string websocket_accept(std::string_view key);

// The handshake headers of an upgrade: Upgrade "websocket" in any case, a Connection list with the
// item "upgrade", version "13" and a key that is 16 bytes in base64 (24 characters ending "==").
bool valid_handshake(const HttpRequest& request);

// "preview-" and 16 lower-case hexadecimal digits from four draws of the system random device.
std::string preview_session_id();

}  // namespace pimlet::win
