#include "platform/regular_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace pimlet::platform {
namespace {

StateFileFault& state_file_fault() {
  static StateFileFault fault;
  return fault;
}

StateFileFault& state_file_move_fault() {
  static StateFileFault fault;
  return fault;
}

// Names tried past the first before giving up: far more files than a user keeps aside by hand.
constexpr int kSetAsideNames = 1000;

// Renames without replacing: 0, or the errno (EEXIST when `to` is taken).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: the data folder has one owner, so a look first is enough.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// What read_regular_file reads; `open_error` is the open's errno when that is where it failed, else 0.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::uintmax_t max_size, int& open_error,
                                      const StateFileFault& fault) {
  open_error = fault ? fault(path) : 0;
  if (open_error != 0) return std::nullopt;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    open_error = errno;
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uintmax_t>(info.st_size) > max_size) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank while it was read is not the file whose size was taken.
  if (filled != bytes.size()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_size) {
  int open_error = 0;
  return read_whole(path, max_size, open_error, nullptr);
}

std::optional<std::string> read_state_file(const std::filesystem::path& path, std::uintmax_t max_size) {
  int open_error = 0;
  std::optional<std::string> bytes = read_whole(path, max_size, open_error, state_file_fault());
  if (bytes) return bytes;
  // A data folder that is itself missing (or a file) holds no state either.
  if (open_error == ENOENT || open_error == ENOTDIR) return std::nullopt;
  std::string reason = open_error != 0 ? std::generic_category().message(open_error) : "not a readable regular file";
  throw UnreadableStateFile("Unreadable state file " + path.string() + " (" + reason + "); refusing to replace it.");
}

std::filesystem::path set_aside_state_file(const std::filesystem::path& path, std::int64_t now_ms,
                                           std::string_view why) {
  const StateFileFault& fault = state_file_move_fault();
  int error = fault ? fault(path) : 0;
  for (int tried = 0; error == 0 && tried <= kSetAsideNames; ++tried) {
    std::filesystem::path aside = path;
    aside += ".bad-" + std::to_string(now_ms + tried);
    error = rename_without_replacing(path, aside);
    if (error == 0) return aside;
    if (error == EEXIST) error = 0;
  }
  if (error == 0) error = EEXIST;
  throw UnmovableStateFile("The state file " + path.string() + " " + std::string(why) + ", and could not be set aside (" +
                           std::generic_category().message(error) + "); refusing to replace it.");
}

void set_state_file_fault(StateFileFault fault) { state_file_fault() = std::move(fault); }

void set_state_file_move_fault(StateFileFault fault) { state_file_move_fault() = std::move(fault); }

}  // namespace pimlet::platform
