#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/served_file.h"

namespace pimlet::win {

// One file for the opener: a page file (path relative to the web root) or a picture (absolute path
// from the picture API, with its content type).
struct FileJob {
  std::uint64_t peer_id = 0;
  std::filesystem::path path;
  bool picture = false;
  std::string content_type;
};

struct FileResult {
  std::uint64_t peer_id = 0;
  bool picture = false;
  bool ok = false;
  platform::ServedFile file;
  std::uint64_t sent = 0;
  std::string head;  // the response head to send before the file's bytes
};

// Opens one job's file. A page file must resolve (symbolic links followed) to a regular
// file inside the canonical web root.
FileResult open_file_job(const std::filesystem::path& web_root, const FileJob& job);

// The "pimlet file opener" thread: opening and resolving files stays off the transport thread, which
// only sends the bytes.
class FileOpener {
 public:
  FileOpener(std::filesystem::path web_root, std::function<void()> wake);
  ~FileOpener();  // stops and joins; jobs still pending are dropped
  FileOpener(const FileOpener&) = delete;
  FileOpener& operator=(const FileOpener&) = delete;

  void submit(FileJob job);
  // Moves every finished result into `out` (in order); false, without locking, when none is ready.
  bool take_finished(std::vector<FileResult>& out);

 private:
  void run();

  const std::filesystem::path web_root_;
  const std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<FileJob> pending_;       // guarded by mutex_
  std::vector<FileResult> finished_;  // guarded by mutex_
  bool stop_ = false;                 // guarded by mutex_
  std::atomic<bool> has_finished_{false};
  std::thread thread_;
};

}  // namespace pimlet::win
