#include "platform/terminal.h"

#include <unistd.h>

#include <cerrno>

namespace pimlet::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> read_input_line() {
  constexpr std::size_t limit = 4096;
  std::string line;
  // Byte by byte, so nothing typed after the line is taken from the next reader.
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    if (line.size() < limit) line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace pimlet::platform
