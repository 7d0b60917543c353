#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pimlet {

namespace platform {
class Sha256Context;
}

// The installer's and updater's one SHA-256 hasher: one reusable digest context hashing file after
// file, a count of the bytes fed since the last reset or finish, and digests as 64 lowercase
// hexadecimal digits. Never throws; a failure shows as an empty digest, which matches nothing.
// Owned and fed by one thread at a time.
class Sha256 {
 public:
  Sha256();
  // With no context (the crypto library could not make one) every digest is empty.
  explicit Sha256(std::unique_ptr<platform::Sha256Context> context);
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* data, std::size_t length);
  void reset();
  // The digest of what was fed, or "" when there is no context or a hashing call failed.
  std::string finish_hex();

  std::uint64_t byte_count() const { return byte_count_; }
  bool usable() const { return usable_; }

 private:
  std::unique_ptr<platform::Sha256Context> context_;
  std::uint64_t byte_count_ = 0;
  bool usable_ = true;
};

}  // namespace pimlet
