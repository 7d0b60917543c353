#pragma once

// An HTTP file server on 127.0.0.1 for the installer's tests: serves a folder, answers open ranges
// with 206, and can be told to misbehave per path (ignore ranges, cut a body short, answer an error
// status, stall, send a wrong body of the right size, never stop sending, redirect). Logs every
// request.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pimlet::test {

class DownloadServer {
 public:
  enum class Fault { none, ignore_range, close_after, status, stall, wrong_body, endless, redirect };
  struct FaultRule {
    Fault fault = Fault::none;
    std::uint64_t bytes = 0;  // close_after: body bytes sent; stall: bytes sent before the stall
    int status = 0;           // status: the status answered; redirect: 302 when 0
    int times = -1;           // requests it applies to; -1 for all
    std::string location;     // redirect: the Location sent
  };
  struct Request {
    std::string method;
    std::string target;  // as sent, still percent-encoded
    std::string path;    // decoded, without the leading "/"
    std::string range;   // the Range header, or ""
  };

  explicit DownloadServer(std::filesystem::path root);
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string base_url() const;
  void set_fault(const std::string& path, FaultRule rule);
  std::vector<Request> requests() const;
  std::size_t count(const std::string& path) const;
  void clear_log();
  // Ends stalls and endless bodies and stops serving.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  FaultRule take_fault(const std::string& path);
  bool wait_stopped(int fd);

  std::filesystem::path root_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::map<std::string, FaultRule> faults_;
  std::vector<Request> log_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace pimlet::test
