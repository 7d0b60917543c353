#include "ear/engine/mapped_file.h"

#include <stdexcept>

#include "ear/engine/utf16_text.h"

namespace pimlet::ear {

void MappedFile::open(const std::string& path) {
  close();
  // A NUL would cut the path short and open some other file than the one named.
  if (!is_valid_utf8(path) || path.find('\0') != std::string::npos) {
    throw std::runtime_error("invalid model path: " + path);
  }
  auto failure = platform::MappedFile::Failure::none;
  auto file = platform::MappedFile::open_regular(path, failure);
  if (!file) {
    switch (failure) {
      case platform::MappedFile::Failure::size:
        throw std::runtime_error("cannot size " + path);
      case platform::MappedFile::Failure::map:
        throw std::runtime_error("cannot map " + path);
      default:
        throw std::runtime_error("cannot open " + path);
    }
  }
  if (file->size() == 0) throw std::runtime_error("cannot size " + path);
  file_ = std::move(*file);
}

}  // namespace pimlet::ear
