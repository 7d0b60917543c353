#pragma once

// The first-run download: a welcome that says how much will come, the model installer behind a
// progress window with a Cancel button, and a failure dialog that offers to try again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model_profile.h"
#include "app/show_message.h"

namespace pimlet {
class ModelInstaller;
namespace platform {
class MainLoop;
class ProgressDialog;
}  // namespace platform
}  // namespace pimlet

namespace pimlet::win {

// The manifest paths to leave out; may take a while, so it runs beside the welcome.
using LeaveOutFunction = std::function<std::vector<std::string>()>;

// What a download (the first run's or an update's) can be given instead of this machine's dialogs,
// log and sleep lock.
struct FirstRunHooks {
  using Ask = std::function<std::int32_t(std::string_view instruction, std::string_view content,
                                         const std::vector<MessageButton>& buttons)>;
  Ask ask;  // empty: show_message, not as an error
  // The progress window's form; a function that answers null takes the windowless road. Empty:
  // the form this process can show.
  std::function<std::unique_ptr<platform::ProgressDialog>()> progress_window;
  std::function<void(const std::string& line)> log;  // every "[install] " line; empty: standard error
  std::optional<bool> automation;                    // empty: automation_enabled()
  bool keep_awake = true;                            // take the sleep lock during the window
  // Called with each installer before its start.
  std::function<void(ModelInstaller&)> prepare;
  // A loop of this thread that keeps running behind the progress window; none: only the window's.
  platform::MainLoop* loop = nullptr;
};

// Welcomes the user and, on consent, installs the profile's model set into models (sharing files
// from other when not empty, leaving out what leave_out names). True only when the set was
// installed; false when there is no download base, in automation mode, when the user quit or
// cancelled, or when the download failed and was not tried again. On the UI thread.
bool first_run_download(const std::filesystem::path& models, MacModel profile, const std::filesystem::path& other,
                        const LeaveOutFunction& leave_out, const FirstRunHooks& hooks = {});

}  // namespace pimlet::win
