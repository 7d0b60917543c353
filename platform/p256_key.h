#pragma once

// An ECDSA P-256 public key for checking the update feed's signatures.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace pimlet::platform {

class P256PublicKey {
 public:
  // The 72-byte key blob: the little-endian magic "ECS1" (0x31534345), the little-endian key length 32,
  // then X and Y big-endian. Nothing for any other length, magic or key length, or a point that is not
  // on the curve.
  static std::unique_ptr<P256PublicKey> import(std::span<const std::uint8_t> blob);
  ~P256PublicKey();
  P256PublicKey(const P256PublicKey&) = delete;
  P256PublicKey& operator=(const P256PublicKey&) = delete;

  // True when the 64-byte r‖s signature (each big-endian) is valid for the SHA-256 digest.
  bool verify(std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> signature) const;

 private:
  explicit P256PublicKey(void* key) : key_(key) {}
  void* key_;  // EVP_PKEY
};

}  // namespace pimlet::platform
