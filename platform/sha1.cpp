/*
 * Hashes the bytes with one EVP_Digest call; a library failure or a length other than 20 bytes
 * yields nothing.
 */
#include "platform/sha1.h"

#include <openssl/evp.h>

namespace pimlet::platform {

std::optional<Sha1Digest> sha1(std::string_view bytes) noexcept {
  Sha1Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace pimlet::platform
