#include "tests/support/browser_stand_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <utility>

#include "platform/main_loop.h"

namespace pimlet::test {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

BrowserStandIn::BrowserStandIn(const fs::path& folder, platform::MainLoop& loop)
    : config_(folder / "config"), loop_(loop) {
  const fs::path data = folder / "share";
  const fs::path fifo = folder / "command-lines";
  const fs::path script = folder / "stand-in-browser.sh";
  // One write per command line, so browsers started together do not mix their lines.
  write_file(script,
             "#!/bin/sh\n"
             "line=$(tr '\\000' '\\n' < /proc/$$/cmdline)\n"
             "printf '%s\\n\\n' \"$line\" > '" +
                 fifo.string() + "'\n");
  write_file(data / "applications" / "pimlet-stand-in-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=/bin/sh " + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n");
  write_file(config_ / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=pimlet-stand-in-browser.desktop\n"
             "x-scheme-handler/https=pimlet-stand-in-browser.desktop\ntext/html=pimlet-stand-in-browser.desktop\n");
  fs::create_directories(folder / "empty");
  // The system-wide lists point at an empty folder, so the files written above are the only ones
  // in these XDG paths, and XDG_CURRENT_DESKTOP gets no value.
  const std::pair<const char*, std::optional<std::string>> env[] = {
      {"XDG_DATA_HOME", data.string()},
      {"XDG_CONFIG_HOME", config_.string()},
      {"XDG_DATA_DIRS", (folder / "empty").string()},
      {"XDG_CONFIG_DIRS", (folder / "empty").string()},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
  };
  for (const auto& [name, value] : env) env_.push_back(std::make_unique<ScopedEnv>(name, value));

  if (::mkfifo(fifo.c_str(), 0600) != 0) return;
  // Non-blocking, so opening the read end does not wait for a writer and this thread can open the
  // write end next.
  reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Opened after the reader, since a non-blocking write-only open of a FIFO fails while no reader
  // exists.
  keeper_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader_ >= 0) watch_ = loop_.watch_readable(reader_, [this] { read(); });
}

BrowserStandIn::~BrowserStandIn() {
  // The watch is cancelled before the descriptors close, so the loop cannot call read on a closed
  // reader.
  if (watch_ != 0) loop_.cancel(watch_);
  if (keeper_ >= 0) ::close(keeper_);
  if (reader_ >= 0) ::close(reader_);
}

void BrowserStandIn::read() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(reader_, buffer, sizeof buffer);
    // Drains all available bytes; EINTR retries, while EAGAIN or a zero read ends the drain.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  bool added = false;
  // A partial record stays in pending_ until its blank line arrives. For "a\nb\n\n", end is 3, the
  // inner loop takes "a" and "b" and stops once start reaches 4, then five bytes are erased.
  for (std::size_t end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t at = pending_.find('\n'); start <= end; at = pending_.find('\n', start)) {
      arguments.push_back(pending_.substr(start, at - start));
      start = at + 1;
    }
    pending_.erase(0, end + 2);
    lines_.push_back(std::move(arguments));
    added = true;
  }
  // The hook runs once per drain, even when several command lines arrived together.
  if (added && on_command_line) on_command_line();
}

}  // namespace pimlet::test
