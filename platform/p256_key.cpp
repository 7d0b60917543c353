/*
 * Turns a 72-byte public key blob into an OpenSSL P-256 key and uses it to check 64-byte ECDSA
 * signatures over 32-byte digests. import checks the blob's header and rebuilds the uncompressed
 * point. It loads the point through OpenSSL parameters and keeps the key only when the point lies
 * on the curve. verify re-encodes the signature as DER, the form EVP_PKEY_verify takes.
 */
#include "platform/p256_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace pimlet::platform {
namespace {

constexpr std::uint8_t kMagic[4] = {'E', 'C', 'S', '1'};

}  // namespace

std::unique_ptr<P256PublicKey> P256PublicKey::import(std::span<const std::uint8_t> blob) {
  // Layout: four magic bytes, four bytes that must read 32, 0, 0, 0, then the 64 bytes of the
  // point's two 32-byte coordinates.
  if (blob.size() != 72) return nullptr;
  for (int i = 0; i < 4; ++i) {
    if (blob[i] != kMagic[i]) return nullptr;
  }
  if (blob[4] != 32 || blob[5] != 0 || blob[6] != 0 || blob[7] != 0) return nullptr;
  std::uint8_t point[65];
  // The 0x04 prefix marks an uncompressed point, X followed by Y.
  point[0] = 0x04;
  for (int i = 0; i < 64; ++i) point[1 + i] = blob[8 + i];

  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (build != nullptr && context != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(context) == 1) {
    // On any failure key stays null; the builders are still freed below before returning nullptr.
    if (EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY_CTX_free(context);
  if (key == nullptr) return nullptr;
  // fromdata takes any octets; the point must really lie on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool on_curve = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!on_curve) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  // The new object takes ownership of key, and its destructor frees it.
  return std::unique_ptr<P256PublicKey>(new P256PublicKey(key));
}

P256PublicKey::~P256PublicKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool P256PublicKey::verify(std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> signature) const {
  if (signature.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // r and s are the first and second 32-byte halves, each read big-endian.
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // Once ECDSA_SIG_set0 succeeds, sig owns r and s, so freeing sig frees them too.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_length <= 0) return false;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(key_), nullptr);
  // The digest is checked as given, without being hashed again.
  const bool valid = context != nullptr && EVP_PKEY_verify_init(context) == 1 &&
                     EVP_PKEY_verify(context, der, static_cast<std::size_t>(der_length), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(context);
  OPENSSL_free(der);
  return valid;
}

}  // namespace pimlet::platform
