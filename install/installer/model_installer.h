#pragma once

// The handle through which a dialog runs one installation: a worker thread fetches a download list
// from a base address and fills a folder with the files it names, and everything it reports comes
// back to the dialog's thread through a mailbox.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/model_profile.h"

namespace pimlet {

class InstallerMailbox;

struct ModelInstallProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double bytes_per_second = 0;
  // A download path, or the words of a step such as "checking what you already have".
  std::string text;
};

class ModelInstaller {
 public:
  using ProgressSink = std::function<void(const ModelInstallProgress&)>;
  using FinishSink = std::function<void(bool success, const std::string& message)>;

  // A base address that does not end in "/" gets one.
  ModelInstaller(std::string base_url, std::string target_dir, MacModel profile, std::string other_dir);
  // Cancels what still runs, waits for the worker and drops every post still queued.
  ~ModelInstaller();
  ModelInstaller(const ModelInstaller&) = delete;
  ModelInstaller& operator=(const ModelInstaller&) = delete;

  // Before the start only: the list replaces the manifest paths to leave out. The caller's list is
  // emptied in either case.
  void set_left_out(std::vector<std::string>& list);
  // On the dialog's thread: sets the sinks, makes the mailbox and starts the worker. False when the
  // mailbox could not be made (`mailbox` stays null), the platform refused the thread, or the worker
  // was started before.
  bool start(ProgressSink on_progress, FinishSink on_finish);
  // Returns at once; the run ends with "Download cancelled." (or the manifest failure when it had
  // not got past the download list).
  void cancel();
  // The dialog's loop waits on its wake descriptor and dispatches it; null before the start.
  std::shared_ptr<InstallerMailbox> mailbox() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pimlet
