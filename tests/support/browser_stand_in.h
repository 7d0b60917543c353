#pragma once

// A web browser for the program to start, as GIO finds the user's default one: a desktop file named
// the handler of "http" addresses in XDG folders set for this process (for the stand-in's life; set
// it up before anything asks GIO for an application), whose command is a script that writes the
// command line its process was started with (/proc/<pid>/cmdline: what every local user can read)
// to a FIFO read on the loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tiny_gguf.h"

namespace pimlet::platform {
class MainLoop;
}

namespace pimlet::test {

class BrowserStandIn {
 public:
  // The XDG folders, the script and the FIFO go below `folder`.
  BrowserStandIn(const std::filesystem::path& folder, platform::MainLoop& loop);
  ~BrowserStandIn();
  BrowserStandIn(const BrowserStandIn&) = delete;
  BrowserStandIn& operator=(const BrowserStandIn&) = delete;

  // XDG_CONFIG_HOME, for other per-user settings a test wants (user-dirs.dirs).
  const std::filesystem::path& config_home() const { return config_; }
  // Every command line so far, in order, each as its arguments.
  const std::vector<std::vector<std::string>>& command_lines() const { return lines_; }
  // Called on the loop after each new command line.
  std::function<void()> on_command_line;

 private:
  void read();

  std::filesystem::path config_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  platform::MainLoop& loop_;
  int reader_ = -1;
  int keeper_ = -1;  // a writer held open, so the FIFO never reads as ended between browsers
  std::uint32_t watch_ = 0;
  std::string pending_;
  std::vector<std::vector<std::string>> lines_;
};

}  // namespace pimlet::test
