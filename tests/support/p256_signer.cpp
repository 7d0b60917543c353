/*
 * Holds an OpenSSL P-256 key generated at construction and exports its public point and its ECDSA
 * over SHA-256 signatures in fixed-length raw forms.
 */
#include "tests/support/p256_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "transport/base64.h"

namespace pimlet::test {

// The constructor throws if generation fails, so every other method can count on a key.
P256Signer::P256Signer() : key_(EVP_EC_gen("P-256")) {
  if (key_ == nullptr) throw std::runtime_error("P-256 key generation failed");
}

P256Signer::~P256Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string P256Signer::public_blob() const {
  unsigned char point[65];
  std::size_t length = 0;
  // The public key comes out as a 65-byte uncompressed point: a 0x04 prefix, then X and Y of 32
  // bytes each.
  if (EVP_PKEY_get_octet_string_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &length) != 1 ||
      length != 65 || point[0] != 0x04) {
    throw std::runtime_error("P-256 public key export failed");
  }
  // An 8-byte header followed by X and Y without the prefix makes the 72-byte blob.
  std::string blob("ECS1\x20\0\0\0", 8);
  blob.append(reinterpret_cast<const char*>(point + 1), 64);
  return blob;
}

std::string P256Signer::raw_signature(std::string_view message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string der;
  // The first DigestSign call only reports the largest DER length; the second signs and sets the
  // real length, which can be shorter.
  if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
          1) {
    der.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      der.clear();
    }
    der.resize(length);
  }
  EVP_MD_CTX_free(context);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  // An empty DER left by a failed step does not parse and ends in the throw below.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  if (sig == nullptr) throw std::runtime_error("P-256 signing failed");
  unsigned char raw[64];
  // r and s are left-padded with zeros to 32 bytes each, since either can be a shorter number.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<const char*>(raw), 64);
}

std::string P256Signer::base64_signature(std::string_view message) const { return win::base64(raw_signature(message)); }

}  // namespace pimlet::test
