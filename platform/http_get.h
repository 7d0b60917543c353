#pragma once

// One HTTP GET on libcurl for the installer: user agent "Pimlet", TLS 1.2 or newer, proxies as the
// environment sets them except for loopback hosts, an open "Range" for resuming, and an abort that
// any thread may call and that ends the transfer at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pimlet::platform {

// The curl code a transfer ended by abort() reports.
inline constexpr int kHttpAborted = 42;

struct HttpGetResult {
  long status = 0;  // 0 when no response arrived
  // The curl code; 0 for a clean end, a body that ended before its announced length, or a body the
  // caller declined.
  int error = 0;
  // A time-out, or a name, connect, send or receive failure.
  bool connection_lost = false;
  // The data sink refused a block (a failed write, or more than the caller wanted).
  bool sink_failed = false;
  // The body ended before its announced length (error stays 0 for callers that resume).
  bool cut_short = false;
  // A redirect the options do not allow, to this address; the answer is the redirect's own.
  std::string refused_redirect;
  // More redirects in a row than the options allow (a loop); the answer is the last redirect's.
  bool too_many_redirects = false;
};

struct HttpGetOptions {
  long connect_timeout_ms = 60000;
  // Longest time without a received byte.
  long idle_timeout_ms = 60000;
  std::uint64_t start_offset = 0;
  // Redirects followed before the answer counts as final; 0 takes a redirect as the answer.
  int max_redirects = 0;
  // Whether a redirect may go to this address (empty: any http or https one). The same request,
  // its range included, is sent to each address taken.
  std::function<bool(const std::string& url)> allow_redirect;
};

class HttpGet {
 public:
  // Called once the status is known, before any body; false skips the body.
  using AcceptBody = std::function<bool(long status)>;
  // Receives each block of the body; false ends the transfer.
  using BodySink = std::function<bool(const char* data, std::size_t size)>;

  HttpGet(std::string url, HttpGetOptions options);
  ~HttpGet();
  HttpGet(const HttpGet&) = delete;
  HttpGet& operator=(const HttpGet&) = delete;

  HttpGetResult perform(const AcceptBody& accept, const BodySink& sink);
  // Thread-safe; a transfer under way ends at once, one not yet begun never starts.
  void abort() noexcept;

 private:
  struct Transfer;
  // One request to the URL; `location` gets where a redirect points when redirects are followed.
  HttpGetResult perform_once(const std::string& url, const AcceptBody& accept, const BodySink& sink,
                             std::string& location);
  std::string url_;
  HttpGetOptions options_;
  std::atomic<bool> aborted_{false};
  std::atomic<void*> multi_{nullptr};
};

// The host of an absolute URL as curl reads it ("[::1]" keeps its brackets), or "" when it is not one.
std::string url_host(std::string_view url);
// The scheme in lower case, or "".
std::string url_scheme(std::string_view url);
// Exactly "127.0.0.1", "localhost", "[::1]" or "::1": reached without a proxy.
bool is_loopback_host(std::string_view host);
// An https address, or an http one on this machine: what the installer and the updater fetch from,
// directly or by redirect.
bool is_secure_or_local_url(std::string_view url);

}  // namespace pimlet::platform
