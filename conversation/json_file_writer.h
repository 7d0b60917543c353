#pragma once

// The conversation's state-file writer: one thread that writes each queued JSON file whole, so the
// transport thread never waits for the disk. A newer text for a path replaces the pending one.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pimlet {

// A line of the writer's log; standard error unless a test gives its own sink.
using SaveLog = std::function<void(std::string_view)>;

// Writes the text to path + ".tmp", flushes it to disk and renames it over the path, so a failed
// write keeps the previous file; the failure is logged ("Native save: could not write ...") and the
// result is false. A parent folder that cannot be created throws std::filesystem::filesystem_error.
bool save_file_atomically(const std::filesystem::path& path, std::string_view text, const SaveLog& log = {});

class JsonFileWriter {
 public:
  explicit JsonFileWriter(SaveLog log = {});
  // Stops the thread if it still runs; every file queued before is written.
  ~JsonFileWriter();
  JsonFileWriter(const JsonFileWriter&) = delete;
  JsonFileWriter& operator=(const JsonFileWriter&) = delete;

  // Throws std::system_error (resource unavailable) when the thread cannot be started.
  void start();
  // Writes what is pending, then joins the thread. Throws std::system_error on the writer thread
  // itself (resource deadlock) or when the join fails.
  void stop();
  // Any thread; never waits for the disk. Texts queued after stop are never written. `after` runs on
  // the writer thread once the path holds this text or a newer one, never before; a failed write keeps
  // it for the path's next text. It is for steps that must follow the file, such as removing what the
  // file no longer names.
  void enqueue(std::string path, std::string text, std::function<void()> after = {});
  // Returns once nothing is pending and nothing is being written.
  void wait_idle();
  // One line in the writer's log, for the owner's own notes about its files.
  void log(const std::string& line) const;

 private:
  void run();

  SaveLog log_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  struct Pending {
    std::string text;
    std::vector<std::function<void()>> after;
  };
  std::map<std::string, Pending> pending_;  // by path (UTF-8), in byte order of the path
  // The steps of texts whose write failed, by path, waiting for the path's next text.
  std::map<std::string, std::vector<std::function<void()>>> unsaved_;
  bool stopping_ = false;
  bool writing_ = false;
  std::thread thread_;
};

}  // namespace pimlet
