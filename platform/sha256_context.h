#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace pimlet::platform {

using Sha256Digest = std::array<unsigned char, 32>;

// An incremental SHA-256 digest on one reusable crypto-library context, so a hasher can digest
// file after file without allocating anew.
class Sha256Context {
 public:
  // Nothing when the crypto library cannot set up a context.
  static std::unique_ptr<Sha256Context> create();
  ~Sha256Context();
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;

  // False when the library refused the bytes.
  bool update(const void* data, std::size_t size) noexcept;
  // Finishes the running digest and starts a fresh one; false when either step failed.
  bool finish(Sha256Digest& digest) noexcept;
  // Drops what was fed so far.
  bool restart() noexcept;

 private:
  explicit Sha256Context(void* context);
  void* context_;  // EVP_MD_CTX
  bool started_ = false;
};

}  // namespace pimlet::platform
