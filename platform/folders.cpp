#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace pimlet::platform {
namespace {

std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace

std::filesystem::path executable_path() {
  // Start small and double, like a fixed-size buffer that is found too short; stop at 32 KiB.
  for (std::size_t size = 260;; size *= 2) {
    std::vector<char> buffer(size);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) throw std::runtime_error("Cannot read the executable's path");
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (size >= 32768) throw std::runtime_error("Executable path too long");
  }
}

std::filesystem::path data_home() {
  if (auto xdg = absolute_env("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  std::filesystem::path home = absolute_env("HOME");
  if (home.empty()) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  return home / ".local" / "share";
}

std::filesystem::path runtime_dir() {
  std::filesystem::path dir = absolute_env("XDG_RUNTIME_DIR");
  if (dir.empty()) return {};
  // Lock files and the hand-over socket go here, so it must be ours alone: a folder another user
  // owns or may write could take our lock away or fake our instance.
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 07777) != 0700) {
    return {};
  }
  return dir;
}

}  // namespace pimlet::platform
