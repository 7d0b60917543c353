#pragma once

#include <cstdint>
#include <string>

#include "platform/file_map.h"

namespace pimlet::ear {

// A whole model file mapped read-only, shared by the encoder, the token table and the header
// reader. Closing an empty mapping does nothing.
class MappedFile {
 public:
  MappedFile() = default;

  // Throws std::runtime_error "invalid model path: ", "cannot open ", "cannot size " (also for an
  // empty file) or "cannot map ", each followed by the path; a failure leaves nothing open.
  void open(const std::string& path);
  void close() noexcept { file_.reset(); }

  bool is_open() const noexcept { return file_.is_open(); }
  const unsigned char* data() const noexcept { return file_.data(); }
  std::uint64_t size() const noexcept { return file_.size(); }

 private:
  platform::MappedFile file_;
};

}  // namespace pimlet::ear
