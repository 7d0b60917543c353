#pragma once

#include <filesystem>
#include <string_view>

namespace pimlet::test {

// A fresh folder under the system's temporary folder, named after the running test and removed
// with its content at the end of the scope.
class EarTempDir {
 public:
  EarTempDir();
  ~EarTempDir();
  EarTempDir(const EarTempDir&) = delete;
  EarTempDir& operator=(const EarTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes the bytes to path() / name and returns that path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace pimlet::test
