/*
 * Wraps one platform digest context for reuse across files. add feeds bytes and counts them, and
 * finish_hex returns the digest in lowercase hex and readies the context for the next file, as
 * reset does. A failed update keeps the run unusable until one of those two calls.
 */
#include "install/installer/sha256.h"

#include "platform/sha256_context.h"

namespace pimlet {

Sha256::Sha256() : Sha256(platform::Sha256Context::create()) {}

Sha256::Sha256(std::unique_ptr<platform::Sha256Context> context) : context_(std::move(context)) {}

Sha256::~Sha256() = default;

void Sha256::add(const void* data, std::size_t length) {
  // The byte count grows even without a context. Once an update fails, usable_ stays false.
  if (context_ && length != 0) usable_ = context_->update(data, length) && usable_;
  byte_count_ += length;
}

void Sha256::reset() {
  // A context that was never fed needs no restart.
  if (byte_count_ != 0 && context_) context_->restart();
  byte_count_ = 0;
  usable_ = context_ != nullptr;
}

std::string Sha256::finish_hex() {
  std::string hex;
  if (context_ && usable_) {
    platform::Sha256Digest digest{};
    if (context_->finish(digest)) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex.reserve(digest.size() * 2);
      for (const unsigned char byte : digest) {
        // High nibble first, so byte 0x3a gives "3a".
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
      }
    }
  } else if (context_) {
    context_->restart();  // drop what a failed run left behind
  }
  byte_count_ = 0;
  usable_ = context_ != nullptr;
  return hex;
}

}  // namespace pimlet
