// The network and file side of a run: the download list fetch and the verified, resumable download
// of one file with its three attempts.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "install/installer/file_hashing.h"
#include "install/installer/installer_impl.h"
#include "install/installer/sha256.h"
#include "platform/download_file.h"
#include "platform/http_get.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kManifestLimit = 67'108'864;
constexpr std::size_t kReceiveBuffer = 1'048'576;
constexpr std::size_t kWriteBlock = 524'288;
constexpr int kAttempts = 3;
// As many redirects as a browser-grade client follows before it calls it a loop.
constexpr int kRedirects = 10;
constexpr const char* kInsecure = "Downloads must use an https address; refusing ";

// Ends the download list fetch after a fixed time, whatever phase it is in, by aborting the
// request from its own thread; deleting it waits for an abort already under way.
class ManifestGuard {
 public:
  ManifestGuard(ModelInstaller::Impl& impl, double seconds)
      : thread_([this, &impl, seconds] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!changed_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return stopped_; })) {
            hold.unlock();
            impl.abort_request();
          }
        }) {}
  ~ManifestGuard() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Writes and hashes received blocks on its own thread, so the disk and the digest keep pace with the
// network instead of taking turns with it. One block is written while the next one fills.
class BlockWriter {
 public:
  BlockWriter(platform::DownloadFile& file, Sha256& hasher, std::uint64_t position, std::atomic<std::uint64_t>& done,
              std::atomic<std::uint64_t>& fetched)
      : file_(file), hasher_(hasher), position_(position), done_(done), fetched_(fetched), back_(kReceiveBuffer) {
    thread_ = std::thread([this] { run(); });
  }
  ~BlockWriter() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    work_.notify_all();
    thread_.join();
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Takes the first `size` bytes of the block, handing the caller an empty buffer of the same size in
  // exchange, once the previous block is written; false when a write has failed.
  bool submit(std::vector<unsigned char>& block, std::size_t size) {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait(hold, [this] { return pending_ == 0; });
    if (failed_) return false;
    block.swap(back_);
    pending_ = size;
    hold.unlock();
    work_.notify_one();
    return true;
  }
  // Waits until every block taken is written; false when a write failed (its errno in error()).
  bool drain() {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait(hold, [this] { return pending_ == 0; });
    return !failed_;
  }
  int error() {
    std::lock_guard<std::mutex> hold(lock_);
    return error_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
      work_.wait(hold, [this] { return stop_ || pending_ > 0; });
      if (stop_) return;
      const std::size_t size = pending_;
      hold.unlock();
      int error = 0;
      const bool wrote = file_.write_at(back_.data(), size, position_, error);
      if (wrote) {
        hasher_.add(back_.data(), size);
        position_ += size;
        done_.fetch_add(size);
        fetched_.fetch_add(size);
      }
      hold.lock();
      if (!wrote) {
        failed_ = true;
        error_ = error;
      }
      pending_ = 0;
      idle_.notify_all();
    }
  }

  platform::DownloadFile& file_;
  Sha256& hasher_;
  std::uint64_t position_;
  std::atomic<std::uint64_t>& done_;
  std::atomic<std::uint64_t>& fetched_;
  std::vector<unsigned char> back_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  bool failed_ = false;
  int error_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return 0;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::unique_ptr<platform::HttpGet> ModelInstaller::Impl::open_request(const std::string& url, long timeout_ms,
                                                                      std::uint64_t offset, std::string& error_text) {
  // Downloads are checked by digest, but the list that holds the digests travels the same way: only
  // TLS protects it, except from a server on this machine.
  // A redirect is held to the same rule.
  if (!platform::is_secure_or_local_url(url)) {
    error_text = kInsecure + url;
    return nullptr;
  }
  platform::HttpGetOptions options;
  options.connect_timeout_ms = timeout_ms;
  options.idle_timeout_ms = timeout_ms;
  options.start_offset = offset;
  options.max_redirects = kRedirects;
  options.allow_redirect = [](const std::string& target) { return platform::is_secure_or_local_url(target); };
  auto request = std::make_unique<platform::HttpGet>(url, options);
  std::lock_guard<std::mutex> hold(request_lock);
  if (cancelled.load()) return nullptr;
  current_request = request.get();
  return request;
}

void ModelInstaller::Impl::close_request(std::unique_ptr<platform::HttpGet> request) {
  std::lock_guard<std::mutex> hold(request_lock);
  if (current_request == request.get()) current_request = nullptr;
  request.reset();
}

bool ModelInstaller::Impl::fetch_manifest(std::string& text) {
  text.clear();
  ManifestGuard guard(*this, timings.manifest_guard_seconds);
  const std::string url = base_url + (profile == MacModel::e4b ? "manifest-e4b.json" : "manifest.json");
  std::string refused;
  std::unique_ptr<platform::HttpGet> request = open_request(url, timings.manifest_timeout_ms, 0, refused);
  if (!request) {
    if (!refused.empty()) log_line("[install] %s\n", refused.c_str());
    return false;
  }
  bool too_long = false;
  const platform::HttpGetResult result = request->perform([](long status) { return status == 200; },
                                                          [&](const char* data, std::size_t size) {
                                                            if (text.size() + size > kManifestLimit) {
                                                              too_long = true;
                                                              return false;
                                                            }
                                                            text.append(data, size);
                                                            return true;
                                                          });
  close_request(std::move(request));
  if (!result.refused_redirect.empty()) log_line("[install] %s%s\n", kInsecure, result.refused_redirect.c_str());
  // A list cut short is a failed connection, not a badly written list.
  if (result.error != 0 || result.status != 200 || result.sink_failed || result.cut_short || too_long) {
    text.clear();
    return false;
  }
  return true;
}

ModelInstaller::Impl::Download ModelInstaller::Impl::download_file(std::string_view path, const fs::path& local,
                                                                   std::uint64_t expected, std::uint64_t base,
                                                                   std::string& error_text, Sha256& hasher,
                                                                   ReadBuffers& buffers) {
  Download download;
  std::error_code ignored;
  fs::create_directories(local.parent_path(), ignored);
  hasher.reset();
  bool prefix = true;
  const std::string url = base_url + percent_encode_path(path);
  if (receive_buffer.size() < kReceiveBuffer) receive_buffer.assign(kReceiveBuffer, 0);

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (cancelled.load()) return download;
    std::uint64_t on_disk = file_size_or_zero(local);
    // A file with other hard links is shared with something else (an update's work folder starts as
    // links into the installed program): writing into it would change that too.
    if (on_disk > expected || (on_disk != expected && platform::file_link_count(local) > 1)) {
      remove_quietly(local);
      on_disk = 0;
    }
    done_bytes.store(base + on_disk);

    if (on_disk == expected) {
      if (expected == 0 && !file_exists(local)) {
        if (!platform::create_empty_file(local)) {
          error_text = "cannot write " + std::string(path);
          return download;
        }
      }
      download.ok = true;
      download.hashed = prefix && hasher.byte_count() == expected;
      return download;
    }

    if (on_disk != hasher.byte_count()) {
      hasher.reset();
      prefix = true;
      if (on_disk != 0) {
        const double started = seconds_now();
        const int read = hash_file_prefix(buffers, local, on_disk, cancelled, hasher);
        reread_seconds += seconds_now() - started;
        reread_bytes += hasher.byte_count();
        if (read == kReadCancelled) return download;
        if (read != kReadDone || hasher.byte_count() != on_disk) prefix = false;
      }
    }

    int open_error = 0;
    std::unique_ptr<platform::DownloadFile> file = platform::DownloadFile::open(local, open_error);
    if (!file) {
      error_text = "cannot write " + std::string(path);
      return download;
    }
    const double started = seconds_now();
    file->reserve(expected);

    std::string refused;
    std::unique_ptr<platform::HttpGet> request = open_request(url, timings.file_timeout_ms, on_disk, refused);
    if (!request && !refused.empty()) {
      error_text = refused;
      return download;
    }
    platform::HttpGetResult result;
    std::uint64_t accepted = on_disk;  // bytes handed to the writer
    std::size_t buffered = 0;
    bool write_failed = false;
    bool oversized = false;
    int write_error = 0;
    if (request) {
      BlockWriter writer(*file, hasher, on_disk, done_bytes, fetched_bytes);
      // Hands what is buffered to the writer; false when the transfer should end.
      const auto flush = [&]() {
        if (buffered == 0) return true;
        if (!writer.submit(receive_buffer, buffered)) {
          write_failed = true;
          buffered = 0;
          return false;
        }
        accepted += buffered;
        buffered = 0;
        if (cancelled.load()) return false;
        if (seconds_now() - last_report_at >= timings.report_spacing_seconds) report(path);
        return true;
      };
      result = request->perform([on_disk](long status) { return status == 206 || (status == 200 && on_disk == 0); },
                                [&](const char* data, std::size_t size) {
                                  // A server that sends more than the file holds must not fill the disk: keep what
                                  // fits, then stop.
                                  const bool over = accepted + buffered + size > expected;
                                  if (over) {
                                    oversized = true;
                                    size = static_cast<std::size_t>(expected - accepted - buffered);
                                  }
                                  while (size > 0) {
                                    const std::size_t take = std::min(size, receive_buffer.size() - buffered);
                                    std::memcpy(receive_buffer.data() + buffered, data, take);
                                    data += take;
                                    size -= take;
                                    buffered += take;
                                    if (buffered >= kWriteBlock && !flush()) return false;
                                  }
                                  if (over) {
                                    flush();
                                    return false;
                                  }
                                  return true;
                                });
      if (!write_failed && !oversized && !cancelled.load()) flush();
      if (!writer.drain()) {
        write_failed = true;
        write_error = writer.error();
      }
      if (write_failed) {
        hasher.reset();
        prefix = false;
      }
      close_request(std::move(request));
    }
    file.reset();
    network_seconds += seconds_now() - started;
    if (cancelled.load()) return download;

    if (on_disk != 0 && result.status == 200) {
      // The server ignored the range: start the file again at once.
      remove_quietly(local);
      hasher.reset();
      prefix = true;
      continue;
    }
    int error = result.error;
    if (write_failed && error == 0) error = write_error;
    if (!result.refused_redirect.empty()) {
      // Sent somewhere the list's files may not come from: asking again leads there again.
      error_text = kInsecure + result.refused_redirect;
      return download;
    }
    if (write_failed && is_disk_full(write_error)) {
      // Only room on the disk helps; another attempt would fail the same way.
      log_line("[install] attempt %d failed for %.*s (http %lld, error %ld)\n", attempt, static_cast<int>(path.size()),
               path.data(), static_cast<long long>(result.status), static_cast<long>(error));
      error_text = disk_full_text(local.parent_path());
      return download;
    }
    if (result.connection_lost) {
      error_text = "Your PC lost its connection during the download.";
    } else if (error != 0 || write_failed || oversized || (result.status != 200 && result.status != 206)) {
      error_text = "The download server did not answer for " + std::string(path) + ".";
    } else if (file_size_or_zero(local) == expected) {
      download.ok = true;
      download.hashed = prefix && hasher.byte_count() == expected;
      return download;
    } else {
      error_text = "short download for " + std::string(path);
      continue;
    }
    log_line("[install] attempt %d failed for %.*s (http %lld, error %ld)\n", attempt, static_cast<int>(path.size()),
             path.data(), static_cast<long long>(result.status), static_cast<long>(error));
    if (!cancelled.load() && attempt < kAttempts) cancel_event.wait_for(timings.retry_pause_seconds);
  }
  return download;
}

}  // namespace pimlet
