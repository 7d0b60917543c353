#pragma once

// The first-run download's dialogs as a test drives them: message dialogs answered from a list, a
// progress window that presses Cancel when a scripted condition holds, and a record of every text.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "install/installer/first_run_download.h"
#include "platform/progress_dialog.h"

namespace pimlet::test {

class ScriptedInstallDialogs {
 public:
  struct Asked {
    std::string instruction;
    std::string content;
    std::vector<std::int32_t> buttons;
  };
  // What the progress windows showed, in order: "text:<content>", "measured", "position:<n>",
  // "enabled:<0|1>", "click:<close|stay>", "created", "destroyed".
  struct Window {
    std::string heading;
    std::vector<std::string> events;
    std::vector<std::string> texts;
    std::vector<int> positions;
    bool measured = false;
    bool enabled = true;
  };
  // Presses Cancel the first time it holds, tried after every change and timer tick.
  using Press = std::function<bool(const Window&)>;

  ScriptedInstallDialogs();

  // Answers, in order; once they run out every dialog is closed (its last button).
  std::vector<std::int32_t> answers;
  // One list of presses per progress window, in order.
  std::vector<std::vector<Press>> presses;
  // No progress window at all: the windowless road.
  bool windowless = false;
  // The window fails to show.
  bool fail_to_show = false;
  // Called after each press, on the window's thread.
  std::function<void()> after_press;

  // Hooks for first_run_download with these dialogs and this log; no sleep lock is taken.
  win::FirstRunHooks hooks();

  std::vector<Asked> asked() const;
  std::vector<Window> windows() const;
  std::vector<std::string> log() const;
  bool logged(const std::string& line) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pimlet::test
