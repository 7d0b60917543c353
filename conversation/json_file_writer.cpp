/*
 * Writes JSON state files off the caller's thread. enqueue keeps at most one pending text per
 * path. run, on the single writer thread, takes the first path in byte order and writes it with
 * save_file_atomically outside the lock. It runs that text's after-steps only when the write
 * succeeded. Steps of a failed write wait in unsaved_, or join a newer pending text for the same
 * path. start clears the queue, so texts queued before it are dropped, and stop lets the thread
 * write everything pending before the join.
 */
#include "conversation/json_file_writer.h"

#include <cstdio>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"

namespace pimlet {
namespace {

// Falls back to standard error when no sink was given.
void write_log(const SaveLog& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

bool save_file_atomically(const std::filesystem::path& path, std::string_view text, const SaveLog& log) {
  // Creating the folder can throw, unlike the write itself, which reports failure by returning
  // false.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const platform::AtomicWrite written = platform::write_file_atomically(path, text);
  if (written.failed_at == platform::AtomicWrite::Step::done) return true;
  write_log(log, "Native save: could not write " + path.string() + "; the previous file stays\n");
  return false;
}

JsonFileWriter::JsonFileWriter(SaveLog log) : log_(std::move(log)) {}

void JsonFileWriter::log(const std::string& line) const { write_log(log_, line); }

// Only a running thread needs stopping, and any exception from stop is swallowed here.
JsonFileWriter::~JsonFileWriter() {
  if (!thread_.joinable()) return;
  try {
    stop();
  } catch (const std::exception&) {
    // The destructor of the owner must not throw; a join failure leaves nothing better to do.
  }
}

void JsonFileWriter::start() {
  {
    std::lock_guard lock(mutex_);
    pending_.clear();
    unsaved_.clear();
    stopping_ = false;
    writing_ = false;
  }
  // std::thread reports a failed start as std::system_error (resource_unavailable_try_again).
  thread_ = std::thread([this] { run(); });
}

void JsonFileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  if (thread_.joinable()) {
    // Joining itself would deadlock, so a call from the writer thread, such as from an after-step,
    // throws instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    thread_.join();
  }
  // Steps still waiting from failed writes are dropped here and never run.
  std::lock_guard lock(mutex_);
  pending_.clear();
  unsaved_.clear();
}

void JsonFileWriter::enqueue(std::string path, std::string text, std::function<void()> after) {
  {
    std::lock_guard lock(mutex_);
    // A second text for the same path replaces the first, whose steps stay and run after the newer
    // text is written.
    Pending& pending = pending_[path];
    pending.text = std::move(text);
    // A newer text was built after the older ones, so it satisfies their steps as well.
    if (const auto unsaved = unsaved_.find(path); unsaved != unsaved_.end()) {
      for (auto& step : unsaved->second) pending.after.push_back(std::move(step));
      unsaved_.erase(unsaved);
    }
    if (after) pending.after.push_back(std::move(after));
  }
  work_ready_.notify_one();
}

void JsonFileWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  // writing_ covers the text already taken out of pending_, so idle also means the last write and
  // its steps have finished.
  idle_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

void JsonFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // pending_ can be empty here only when stopping_ is set, so the thread ends only after every
    // queued text has been written.
    if (pending_.empty()) return;
    auto first = pending_.begin();
    const std::string path = first->first;
    // The entry is removed before the write, so an enqueue during the write starts a new pending
    // text for the same path.
    Pending taken = std::move(first->second);
    pending_.erase(first);
    writing_ = true;
    lock.unlock();
    bool saved = false;
    try {
      saved = save_file_atomically(std::filesystem::path(path), taken.text, log_);
    } catch (const std::exception& error) {
      write_log(log_, "persist " + path + ": " + error.what() + "\n");
    }
    if (saved) {
      for (const auto& step : taken.after) {
        try {
          step();
        } catch (const std::exception& error) {
          write_log(log_, "after saving " + path + ": " + error.what() + "\n");
        }
      }
    }
    lock.lock();
    if (!saved && !taken.after.empty()) {
      // The file still holds what it held: its steps wait for the path's next text.
      if (const auto newer = pending_.find(path); newer != pending_.end()) {
        // The older steps go in front of the newer text's own steps, keeping their order.
        newer->second.after.insert(newer->second.after.begin(), std::make_move_iterator(taken.after.begin()),
                                   std::make_move_iterator(taken.after.end()));
      } else {
        auto& waiting = unsaved_[path];
        for (auto& step : taken.after) waiting.push_back(std::move(step));
      }
    }
    writing_ = false;
    // Waiters in wait_idle wake only when nothing is left to write.
    if (pending_.empty()) idle_.notify_all();
  }
}

}  // namespace pimlet
