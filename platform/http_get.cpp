/*
 * Runs one GET through a curl easy handle driven by its own multi handle, so that the loop can
 * check an abort flag and an idle clock between short polls. perform calls perform_once once per
 * hop. A redirect's body is read and dropped, its target comes back through `location`, and
 * perform decides whether to follow it. Transfer carries each request's state into curl's write
 * and progress callbacks. The multi handle is published in multi_ under one process-wide mutex, so
 * abort() on another thread can wake the poll without racing its cleanup.
 */
#include "platform/http_get.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace pimlet::platform {
namespace {

void global_init() {
  // The function-local static makes curl_global_init run once per process, and C++ guarantees that
  // first call is thread-safe; its result is not checked.
  static const CURLcode done = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)done;
}

// The codes that mean the peer could not be reached or the link broke; they alone set
// connection_lost.
bool is_connection_failure(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// Uses curl's own URL parser, so the answer matches what curl would request; any parse or lookup
// failure gives an empty string.
std::string url_part(std::string_view url, CURLUPart part) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return {};
  std::string text;
  char* value = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, part, &value, 0) == CURLUE_OK && value != nullptr) {
    text = value;
  }
  // curl_free accepts null, so this runs on every path.
  curl_free(value);
  curl_url_cleanup(handle);
  return text;
}

// A value other than the length makes curl end the transfer with a write error.
std::size_t refuse(std::size_t length) { return length == 0 ? 1 : 0; }

// A redirect's body is a line of text; one that goes on is no redirect worth following.
constexpr std::size_t kRedirectBodyLimit = 65536;

// The statuses taken as redirects when redirects are followed; any other status, 300 and 304
// included, goes to AcceptBody.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Per-request state reached by the callbacks through the WRITEDATA and XFERINFODATA pointers. It
// lives on perform_once's stack until after the easy handle is cleaned up.
struct HttpGet::Transfer {
  const AcceptBody* accept = nullptr;
  const BodySink* sink = nullptr;
  CURL* easy = nullptr;
  HttpGet* owner = nullptr;
  bool follow = false;  // a redirect's body is skipped, never handed to the caller
  bool redirect = false;
  std::size_t skipped = 0;
  // decided flips on the first write call. The status is read then, once, and fixes redirect and
  // declined for the rest of the body, so AcceptBody is asked only when curl delivers body data.
  bool decided = false;
  bool declined = false;
  bool sink_failed = false;
  // When a byte last moved either way; a transfer quiet for the idle time has stalled.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_total = 0;

  // Each block is skipped, refused or forwarded. Example: with follow set and status 302, blocks
  // of 40000 and 30000 bytes bring skipped to 70000, past 65536. The second block is then refused
  // and curl ends with a write error.
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer->decided) {
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      transfer->decided = true;
      transfer->redirect = transfer->follow && is_redirect_status(status);
      transfer->declined = !transfer->redirect && !(*transfer->accept)(status);
    }
    if (transfer->redirect) {
      // Read to its end and dropped: curl says where a redirect points only after a clean end.
      transfer->skipped += length;
      return transfer->skipped <= kRedirectBodyLimit ? length : refuse(length);
    }
    if (transfer->declined) return refuse(length);
    // A zero-length call returns 0, which equals its length, so curl takes it as accepted without
    // the sink being called.
    if (length == 0) return 0;
    if (!(*transfer->sink)(data, length)) {
      transfer->sink_failed = true;
      return refuse(length);
    }
    return length;
  }

  // The idle clock moves only when the byte total changes, since curl also calls this on quiet
  // ticks. A nonzero return makes curl abort, which is how the abort flag reaches a transfer
  // inside curl_multi_perform.
  static int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    if (received + sent != transfer->last_total) {
      transfer->last_total = received + sent;
      transfer->last_activity = std::chrono::steady_clock::now();
    }
    return transfer->owner->aborted_.load() ? 1 : 0;
  }
};

namespace {
// Guards the multi handle that abort() wakes against its removal by the transfer's own thread.
std::mutex& wake_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

HttpGet::HttpGet(std::string url, HttpGetOptions options) : url_(std::move(url)), options_(options) { global_init(); }

HttpGet::~HttpGet() = default;

void HttpGet::abort() noexcept {
  // The flag is stored before the lock is taken. A perform_once that publishes its handle after
  // this still sees the flag in its loop check, so no abort is lost.
  aborted_.store(true);
  std::lock_guard<std::mutex> hold(wake_lock());
  // Under the lock the handle cannot be cleaned up meanwhile, because perform_once clears multi_
  // under the same lock first. curl_multi_wakeup ends the 100 ms poll early.
  if (void* multi = multi_.load()) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

HttpGetResult HttpGet::perform(const AcceptBody& accept, const BodySink& sink) {
  std::string url = url_;
  // hops counts redirects already followed. With max_redirects 2, the third redirect in a row
  // stops with too_many_redirects, and that third response's status stays in the result.
  for (int hops = 0;; ++hops) {
    std::string location;
    HttpGetResult result = perform_once(url, accept, sink, location);
    if (location.empty()) return result;
    // With no caller rule, only http and https targets pass. A refused target returns the
    // redirect's own result with the address filled in.
    const bool allowed = options_.allow_redirect ? options_.allow_redirect(location)
                                                 : (url_scheme(location) == "https" || url_scheme(location) == "http");
    if (!allowed) {
      result.refused_redirect = location;
      return result;
    }
    if (hops >= options_.max_redirects) {
      result.too_many_redirects = true;
      result.error = CURLE_TOO_MANY_REDIRECTS;
      return result;
    }
    url = std::move(location);
  }
}

HttpGetResult HttpGet::perform_once(const std::string& url, const AcceptBody& accept, const BodySink& sink,
                                    std::string& location) {
  HttpGetResult result;
  // An abort seen before the start returns at once, and no handle is made.
  if (aborted_.load()) {
    result.error = kHttpAborted;
    return result;
  }
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    result.error = CURLE_OUT_OF_MEMORY;
    return result;
  }
  Transfer transfer;
  transfer.accept = &accept;
  transfer.sink = &sink;
  transfer.easy = easy;
  transfer.owner = this;
  // With no redirects allowed, a 3xx goes through AcceptBody like any other status.
  transfer.follow = options_.max_redirects > 0;

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Pimlet");
  // NOSIGNAL stops curl from using signals for its time-outs, which a multi-threaded program
  // needs.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Limits this handle to http and https, so a target in any other scheme fails inside curl.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
  // An open range such as "1000-" asks for everything from byte 1000 on; the same range goes to
  // each redirect target.
  if (options_.start_offset > 0) {
    const std::string range = std::to_string(options_.start_offset) + "-";
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  }
  // Loopback hosts skip any proxy the environment sets; an empty proxy string turns the proxy off.
  if (is_loopback_host(url_host(url))) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Progress calls must be on, or the idle clock and the abort check inside curl would never run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard<std::mutex> hold(wake_lock());
    multi_.store(multi);
  }

  CURLcode code = CURLE_OK;
  bool done = false;
  // Each round runs curl, stops when no transfer is running, checks the idle time, and then polls
  // for up to 100 ms. Socket activity or a wake-up from abort() ends the poll early.
  while (!aborted_.load()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      done = true;
      break;
    }
    if (running == 0) {
      int left = 0;
      // The DONE message carries the transfer's own result code.
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      done = true;
      break;
    }
    // Idle time counts from the last change in bytes moved, the connect phase included. With
    // idle_timeout_ms 60000, a server silent for just over 60 s ends the loop with a time-out,
    // checked about every 100 ms.
    const auto quiet = std::chrono::steady_clock::now() - transfer.last_activity;
    if (quiet > std::chrono::milliseconds(options_.idle_timeout_ms)) {
      code = CURLE_OPERATION_TIMEDOUT;
      done = true;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      done = true;
      break;
    }
  }
  // The loop leaves without done only through the flag. An abort that lands just after a normal
  // end still reports the transfer as aborted.
  if (!done || aborted_.load()) code = CURLE_ABORTED_BY_CALLBACK;

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  // curl gives the redirect URL only after a clean end, which is why on_write reads a redirect's
  // body to the end instead of refusing it. The text is copied before the handle is cleaned up.
  if (transfer.follow && is_redirect_status(result.status) && code == CURLE_OK) {
    char* target = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) location = target;
  }
  {
    // multi_ is cleared under the lock before cleanup, so a concurrent abort() either wakes a live
    // handle or finds null.
    std::lock_guard<std::mutex> hold(wake_lock());
    multi_.store(nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);

  result.sink_failed = transfer.sink_failed;
  result.cut_short = code == CURLE_PARTIAL_FILE;
  // An abort takes precedence. A cut-short body or a caller-side refusal counts as error 0, and
  // every other code passes through. Example: a sink returning false gives a write error with
  // sink_failed set, so error is 0 and sink_failed tells the caller. A redirect body over the
  // limit keeps curl's write error, because neither declined nor sink_failed is set.
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    result.error = kHttpAborted;
  } else if (code == CURLE_PARTIAL_FILE || (code == CURLE_WRITE_ERROR && (transfer.declined || transfer.sink_failed))) {
    // A body cut short reads as ended early; a declined body or a refused block is the caller's own.
    result.error = 0;
  } else {
    result.error = static_cast<int>(code);
    result.connection_lost = is_connection_failure(code);
  }
  return result;
}

std::string url_host(std::string_view url) { return url_part(url, CURLUPART_HOST); }

std::string url_scheme(std::string_view url) { return url_part(url, CURLUPART_SCHEME); }

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Plain http passes only for a loopback host; every other scheme fails.
bool is_secure_or_local_url(std::string_view url) {
  const std::string scheme = url_scheme(url);
  return scheme == "https" || (scheme == "http" && is_loopback_host(url_host(url)));
}

}  // namespace pimlet::platform
