/*
 * Opens page and picture files on a worker thread, so the transport thread only streams their
 * bytes. `submit` queues a job under the mutex and signals the condition variable. `run` takes
 * jobs one at a time and opens each with the lock released. It then appends the result to
 * `finished_`, sets `has_finished_` and calls `wake`, so the transport loop calls `take_finished`.
 * The destructor sets `stop_` and joins; `run` checks `stop_` before each job, so queued jobs are
 * dropped.
 */
#include "transport/file_opener.h"

#include <system_error>

#include "platform/thread_name.h"
#include "transport/mime_type.h"

namespace pimlet::win {

namespace {

// Builds the 200 head for a streamed file; Content-Length is the opened file's size, so a
// 1234-byte file gives "Content-Length: 1234".
std::string file_head(std::string_view cache_control, std::string_view content_type, std::uint64_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: ";
  head += cache_control;
  head += "\r\nX-Content-Type-Options: nosniff\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(size);
  head += "\r\n\r\n";
  return head;
}

}  // namespace

FileResult open_file_job(const std::filesystem::path& web_root, const FileJob& job) {
  FileResult result;
  result.peer_id = job.peer_id;
  result.picture = job.picture;
  std::filesystem::path target = job.path;
  // Picture paths arrive absolute from the picture API and are opened as given; only page paths
  // are resolved and confined to the web root.
  if (!job.picture) {
    std::error_code error;
    // canonical fails for a missing file, so a missing page returns with `ok` false.
    const auto full = std::filesystem::canonical(web_root / job.path, error);
    if (error) return result;
    // Containment is decided on the resolved path, so a link that leads out of the root is refused.
    const auto relative = full.lexically_relative(web_root);
    // An empty relative path (different root name) or a leading ".." means outside: root C:\web
    // and resolved C:\other\x give "..\other\x", refused.
    if (relative.empty() || *relative.begin() == "..") return result;
    if (!std::filesystem::is_regular_file(full, error) || error) return result;
    target = full;
  }
  auto file = platform::ServedFile::open_regular(target);
  if (!file) return result;
  result.ok = true;
  // Pictures may be cached privately for a day (86400 s); pages never, and their type comes from
  // the path through mime_type.
  result.head = job.picture ? file_head("private, max-age=86400", job.content_type, file->size())
                            : file_head("no-store", mime_type(job.path), file->size());
  result.file = std::move(*file);
  return result;
}

FileOpener::FileOpener(std::filesystem::path web_root, std::function<void()> wake)
    : web_root_(std::move(web_root)), wake_(std::move(wake)) {
  finished_.reserve(9);
  thread_ = std::thread([this] { run(); });
}

FileOpener::~FileOpener() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_ready_.notify_one();
  thread_.join();
}

void FileOpener::submit(FileJob job) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

bool FileOpener::take_finished(std::vector<FileResult>& out) {
  // A result pushed between the exchange and the lock is taken now but leaves the flag set, so the
  // next call may return true with nothing added.
  if (!has_finished_.exchange(false, std::memory_order_acq_rel)) return false;
  std::lock_guard lock(mutex_);
  for (auto& result : finished_) out.push_back(std::move(result));
  finished_.clear();
  return true;
}

void FileOpener::run() {
  platform::set_thread_name("pimlet file opener");
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked before `pending_`, so jobs still queued when the destructor runs are never opened.
    if (stop_) return;
    if (pending_.empty()) {
      // No predicate: any wakeup loops back to the stop and queue checks.
      work_ready_.wait(lock);
      continue;
    }
    FileJob job = std::move(pending_.front());
    pending_.pop_front();
    // Unlocked while opening, so `submit` and `take_finished` are not held up by the file system.
    lock.unlock();
    FileResult result = open_file_job(web_root_, job);
    lock.lock();
    finished_.push_back(std::move(result));
    has_finished_.store(true, std::memory_order_release);
    lock.unlock();
    // Called without the lock held.
    if (wake_) wake_();
    lock.lock();
  }
}

}  // namespace pimlet::win
