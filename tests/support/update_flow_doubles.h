#pragma once

// Stand-ins for the window's update flow: a check thread that posts a chosen result, the updater's
// folder test, download and hand-off with chosen outcomes, and dialogs that record what they show.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "install/update/update_check.h"

namespace pimlet::test {

struct ShownMessage {
  std::string instruction;
  std::string content;
  std::vector<std::int32_t> buttons;
  bool error = false;
};

// The dialogs as a list; every dialog is answered with `answer`.
struct RecordingMessages {
  std::vector<ShownMessage> shown;
  std::int32_t answer = 1;
  win::MessageFunction function();
};

class StandInUpdater {
 public:
  StandInUpdater() = default;
  ~StandInUpdater();  // joins the check threads
  StandInUpdater(const StandInUpdater&) = delete;
  StandInUpdater& operator=(const StandInUpdater&) = delete;

  // What the next check posts, from a thread of its own; null keeps the check's post in `held`.
  std::unique_ptr<win::UpdateCheckResult> next;
  std::vector<std::unique_ptr<win::UpdateCheckArgs>> held;
  // Empty: the updater's own folder test.
  std::optional<bool> folder_ok = true;
  bool download_ok = true;
  bool hand_off_ok = true;

  int checks = 0;
  int downloads = 0;
  int hand_offs = 0;
  std::string feed_base;  // of the last check
  std::filesystem::path install, staged, work;  // of the last download and hand-off

  win::UpdateCalls calls();

 private:
  std::vector<std::thread> threads_;
};

// A result with an offer of version/build, or with only an error text (empty: up to date).
std::unique_ptr<win::UpdateCheckResult> update_offer(const std::string& version, const std::string& build);
std::unique_ptr<win::UpdateCheckResult> update_answer(const std::string& error);

}  // namespace pimlet::test
