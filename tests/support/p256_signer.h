#pragma once

// A P-256 key pair made for a test, signing the way an update feed does: an ECDSA signature over the
// SHA-256 of the bytes, as raw r‖s in base64, with the public key as the 72-byte "ECS1" blob.

#include <string>
#include <string_view>

namespace pimlet::test {

class P256Signer {
 public:
  P256Signer();
  ~P256Signer();
  P256Signer(const P256Signer&) = delete;
  P256Signer& operator=(const P256Signer&) = delete;

  std::string public_blob() const;  // 72 bytes
  std::string raw_signature(std::string_view message) const;  // 64 bytes
  std::string base64_signature(std::string_view message) const;

 private:
  void* key_;  // EVP_PKEY
};

}  // namespace pimlet::test
