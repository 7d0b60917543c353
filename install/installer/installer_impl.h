#pragma once

// The state the dialog's thread and the installer's worker share, and the worker's steps: the run,
// the download list fetch and the verified, resumable download of one file.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "install/installer/model_installer.h"

namespace pimlet {

class InstallerMailbox;
class ReadBuffers;
class Sha256;
namespace platform {
class HttpGet;
}

// The waits and time-outs of a run; tests shorten them.
struct InstallerTimings {
  double retry_pause_seconds = 1.5;
  double manifest_guard_seconds = 45;
  long manifest_timeout_ms = 30000;
  long file_timeout_ms = 60000;
  double report_spacing_seconds = 0.1;
};

// A manual-reset signal that a cancel sets, so a pause between attempts ends at once.
class CancelEvent {
 public:
  void set();
  // Waits up to the given time; true when the signal was set.
  bool wait_for(double seconds);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A manifest path both model profiles hold identically: "smart-turn.onnx", or below "asr/" or "pocket/".
bool is_shared_model_file(std::string_view path);
bool list_contains(const std::vector<std::string>& list, std::string_view text);
// The system's text for an errno value without trailing line breaks, blanks and full stops, or
// "error " and the number.
std::string system_error_text(int code);

// "Pimlet needs %.1f GB of free space and this disk has %.1f GB. …" filled in.
std::string free_space_text(std::uint64_t needed, std::uint64_t available);
// A write refused for want of room (a full disk or a quota): trying again cannot help.
bool is_disk_full(int error);

// Seconds on a monotonic clock.
double seconds_now();

// Keeps A-Z, a-z, 0-9, "-", ".", "_", "~" and "/"; every other byte becomes "%" and two upper-case
// hexadecimal digits.
std::string percent_encode_path(std::string_view path);
// The size of a regular file at the path, else 0 (a folder, a link, nothing).
std::uint64_t file_size_or_zero(const std::filesystem::path& path);
// Anything at the path, a dangling link included.
bool file_exists(const std::filesystem::path& path);

struct ModelInstaller::Impl : std::enable_shared_from_this<ModelInstaller::Impl> {
  using LogSink = std::function<void(const std::string& line)>;

  std::string base_url;
  std::string target_dir;
  std::string other_dir;
  MacModel profile = MacModel::gemma12b;
  std::vector<std::string> left_out;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> closed{false};
  CancelEvent cancel_event;
  ProgressSink on_progress;
  FinishSink on_finish;
  std::shared_ptr<InstallerMailbox> mailbox;
  std::thread::id ui_thread;
  std::thread worker;
  bool started = false;
  // Set by the worker as its last step, after every post it makes; the mailbox is woken then too.
  std::atomic<bool> worker_ended{false};
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> fetched_bytes{0};
  std::uint64_t total_bytes = 0;
  double started_at = 0;
  double last_report_at = -1.0;
  bool finished = false;
  std::mutex request_lock;
  platform::HttpGet* current_request = nullptr;
  std::vector<unsigned char> receive_buffer;
  double manifest_seconds = 0;
  double network_seconds = 0;
  double reread_seconds = 0;
  double join_seconds = 0;
  std::uint64_t reread_bytes = 0;
  std::uint64_t join_bytes = 0;

  InstallerTimings timings;
  // Receives every "[install] " line; empty: standard error.
  LogSink log;
  // A download list handed over already verified (an update's); the run then fetches none.
  std::optional<std::string> manifest_text;
  // The free-space query and the final move of the finished set (0 or errno); tests replace them.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> move_folder;
  // Starts the worker thread (empty: std::thread); tests make it refuse.
  std::function<std::thread(std::function<void()> body)> start_thread;

  Impl() = default;
  ~Impl();

  // The free-space text for a disk that filled up under the folder: what the rest of the set
  // still needs against what the disk has now.
  std::string disk_full_text(const std::filesystem::path& folder);

  // The run (the worker's body): ends in exactly one finish call.
  void install();
  // Stores the time of the report and, with a progress sink, posts the progress to the dialog.
  void report(std::string_view text);
  // The first call posts (success, message) to the finish sink; later calls do nothing.
  void finish(bool success, std::string message);
  // Ends the current request at once, from any thread.
  void abort_request();
  // Queues the function for the dialog's thread; without a mailbox it never runs.
  void post_to_dialog(std::function<void()> function);
  void log_line(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // A request for the URL made current, so a cancel can end it; null when the run is cancelled or
  // the URL is refused (error_text then says why).
  std::unique_ptr<platform::HttpGet> open_request(const std::string& url, long timeout_ms, std::uint64_t offset,
                                                  std::string& error_text);
  // Stops the request being current (if it still is) and ends it.
  void close_request(std::unique_ptr<platform::HttpGet> request);

  // The download list's text (at most 64 MiB), fetched with a guard that ends the fetch after a
  // fixed time; false when it could not be had.
  bool fetch_manifest(std::string& text);

  struct Download {
    bool ok = false;
    // The hasher saw every byte of the finished file in order.
    bool hashed = false;
  };
  // Brings the file at the manifest path to its expected size in the local file, resuming what is
  // on disk, with up to three attempts. On failure error_text holds the last attempt's reason.
  Download download_file(std::string_view path, const std::filesystem::path& local, std::uint64_t expected,
                         std::uint64_t base, std::string& error_text, Sha256& hasher, ReadBuffers& buffers);
};

}  // namespace pimlet
