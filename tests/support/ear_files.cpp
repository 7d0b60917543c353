/*
 * Gives each test its own temporary folder, named after the process id and the running gtest suite
 * and test, and removes it when the scope ends. write puts files into it.
 */
#include "tests/support/ear_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace pimlet::test {

EarTempDir::EarTempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = info == nullptr ? "none" : std::string(info->test_suite_name()) + "-" + info->name();
  path_ = std::filesystem::temp_directory_path() / ("pimlet-ear-" + std::to_string(::getpid()) + "-" + name);
  // A folder left by an earlier run with the same name is cleared first, so each test starts
  // empty.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

EarTempDir::~EarTempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path EarTempDir::write(const std::filesystem::path& name, std::string_view bytes) const {
  const auto target = path_ / name;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The check comes after the write, so a failed open or a short write both throw.
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

}  // namespace pimlet::test
