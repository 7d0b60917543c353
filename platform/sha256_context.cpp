/*
 * Keeps one EVP_MD_CTX for SHA-256 across digests: create allocates and initialises it, update
 * feeds bytes, and finish reads the digest and then reinitialises at once. started_ says whether
 * the context is initialised, so a failed reinitialisation is retried by the next update or
 * finish.
 */
#include "platform/sha256_context.h"

#include <openssl/evp.h>

namespace pimlet::platform {

namespace {
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

std::unique_ptr<Sha256Context> Sha256Context::create() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return nullptr;
  std::unique_ptr<Sha256Context> result(new Sha256Context(context));
  if (!result->restart()) return nullptr;
  return result;
}

Sha256Context::Sha256Context(void* context) : context_(context) {}

Sha256Context::~Sha256Context() { EVP_MD_CTX_free(ctx(context_)); }

bool Sha256Context::restart() noexcept {
  started_ = EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr) == 1;
  return started_;
}

bool Sha256Context::update(const void* data, std::size_t size) noexcept {
  // A context whose re-initialisation failed after the last finish gets one more try here.
  if (!started_ && !restart()) return false;
  return EVP_DigestUpdate(ctx(context_), data, size) == 1;
}

bool Sha256Context::finish(Sha256Digest& digest) noexcept {
  unsigned int size = 0;
  const bool ok =
      (started_ || restart()) && EVP_DigestFinal_ex(ctx(context_), digest.data(), &size) == 1 && size == digest.size();
  started_ = false;
  // The reset runs even when the final step failed, so the next update never continues a
  // half-finished digest; either failure makes the result false.
  return restart() && ok;
}

}  // namespace pimlet::platform
