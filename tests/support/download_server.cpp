/*
 * Runs a loopback HTTP file server for tests, with per-path faults that make it misbehave on
 * purpose. The constructor binds a listener and starts an acceptor thread, and the acceptor starts
 * one thread per connection to run serve. serve reads the request head, logs the request, takes
 * the fault for its path and then answers with the file, a range of it or a faulty reply.
 * Everything under lock_ (the fault map, request log and thread list) is shared across these
 * threads. A single byte written to the wake pipe by stop ends the acceptor, stalls and endless
 * bodies.
 */
#include "tests/support/download_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "tests/support/loopback_socket.h"

namespace pimlet::test {
namespace {

// Turns each "%XY" into the byte with that hex value and copies every other character unchanged,
// so "a%20b" becomes "a b".
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Scans header lines by their leading CRLF, which skips the request line, and compares names after
// lowercasing them; `name` must already be lowercase. Returns "" when no header matches.
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    const std::size_t end = head.find("\r\n", at);
    // `at` already points past this CRLF, so the loop simply moves on to the next line.
    if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
    std::string key = head.substr(at, colon - at);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      std::size_t start = colon + 1;
      while (start < end && head[start] == ' ') ++start;
      return head.substr(start, end - start);
    }
  }
  return {};
}

}  // namespace

// The address is zero-initialised, so its port is 0 and the kernel picks a free one, which
// getsockname then reads back into `port_`.
DownloadServer::DownloadServer(std::filesystem::path root) : root_(std::move(root)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("download server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts only after every descriptor is open, because accept_loop polls both the
  // listener and the wake pipe.
  acceptor_ = std::thread([this] { accept_loop(); });
}

DownloadServer::~DownloadServer() {
  stop();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string DownloadServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void DownloadServer::set_fault(const std::string& path, FaultRule rule) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_[path] = rule;
}

std::vector<DownloadServer::Request> DownloadServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return log_;
}

std::size_t DownloadServer::count(const std::string& path) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::size_t n = 0;
  for (const Request& request : log_) n += request.path == path ? 1 : 0;
  return n;
}

void DownloadServer::clear_log() {
  std::lock_guard<std::mutex> hold(lock_);
  log_.clear();
}

void DownloadServer::stop() {
  // Only the first call goes on, so later calls and the destructor's call do nothing.
  if (stopping_.exchange(true)) return;
  const char byte = 1;
  (void)::write(wake_[1], &byte, 1);
  // The acceptor is joined before connections_ is taken, so no new connection thread can be added
  // after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> hold(lock_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

void DownloadServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd items[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Blocks with no timeout, so only a new connection or the wake byte ends the wait.
    if (::poll(items, 2, -1) < 0 && errno != EINTR) return;
    if (items[1].revents != 0) return;
    if ((items[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> hold(lock_);
    // Each connection gets its own thread, which closes its socket once serve returns on any path.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

DownloadServer::FaultRule DownloadServer::take_fault(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = faults_.find(path);
  // A path with no rule, or whose count has run out, gets a default rule whose fault is none.
  if (it == faults_.end() || it->second.times == 0) return {};
  FaultRule rule = it->second;
  // With times 2, the first two requests get the fault and the third gets none, while -1 is never
  // decremented and so applies forever.
  if (it->second.times > 0) --it->second.times;
  return rule;
}

// Waits until the server stops or the peer goes away; true when the server is stopping.
bool DownloadServer::wait_stopped(int fd) {
  while (!stopping_.load()) {
    pollfd items[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The 100 ms timeout lets the loop recheck stopping_ even when no event arrives.
    if (::poll(items, 2, 100) < 0 && errno != EINTR) return false;
    if (items[1].revents != 0) return true;
    if (items[0].revents & (POLLHUP | POLLERR)) return false;
    if (items[0].revents & POLLIN) {
      char scratch[256];
      // Incoming bytes are read and dropped so that a readable socket does not make poll return at
      // once forever.
      if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return false;
    }
  }
  return true;
}

void DownloadServer::serve(int fd) {
  std::string head;
  char chunk[4096];
  // Reads until the blank line ends the head, gives up at 64 KiB, and drops the connection after
  // 10 s without data or when the peer closes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd item{fd, POLLIN, 0};
    if (::poll(&item, 1, 10000) <= 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  Request request;
  const std::size_t first_space = head.find(' ');
  const std::size_t second_space = head.find(' ', first_space + 1);
  request.method = head.substr(0, first_space);
  request.target = head.substr(first_space + 1, second_space - first_space - 1);
  // A target of "/dir/a%20b.bin" gives the path "dir/a b.bin", relative to root_.
  request.path = decode(request.target.starts_with("/") ? request.target.substr(1) : request.target);
  request.range = header_value(head, "range");
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The request is logged before any check, so refused methods and missing files also appear in
    // requests() and count().
    log_.push_back(request);
  }
  // Every short reply closes the connection and states its body length; "X" is the reason phrase
  // for any status.
  const auto reply = [fd](int status, const std::string& extra, const std::string& body) {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
  };
  if (request.method != "GET") {
    reply(502, "", "");
    return;
  }
  const FaultRule fault = take_fault(request.path);
  if (fault.fault == Fault::status) {
    reply(fault.status, "", "refused");
    return;
  }
  if (fault.fault == Fault::redirect) {
    reply(fault.status != 0 ? fault.status : 302, "Location: " + fault.location + "\r\n", "moved");
    return;
  }
  std::ifstream file(root_ / request.path, std::ios::binary);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(root_ / request.path, error);
  if (!file || error) {
    reply(404, "", "missing");
    return;
  }
  std::uint64_t start = 0;
  bool ranged = false;
  // Only the start of an open range is parsed, and stoull stops at the '-'. With ignore_range the
  // header is disregarded and the full file comes back with 200.
  if (request.range.starts_with("bytes=") && fault.fault != Fault::ignore_range) {
    start = std::stoull(request.range.substr(6));
    ranged = true;
    if (start >= size) {
      // A start at or past the end, such as "bytes=1000-" on a 1000-byte file, gets 416 with the
      // full size.
      reply(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
      return;
    }
  }
  // For "bytes=100-" on a 1000-byte file, length is 900 and Content-Range reads "bytes
  // 100-999/1000".
  const std::uint64_t length = size - start;
  std::string head_out = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head_out += "Connection: close\r\n";
  // An endless body has no Content-Length, so the client can only find its end when the connection
  // closes.
  if (fault.fault != Fault::endless) head_out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (ranged) {
    head_out += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                std::to_string(size) + "\r\n";
  }
  head_out += "\r\n";
  if (!send_all(fd, head_out)) return;

  std::uint64_t limit = length;
  if (fault.fault == Fault::close_after || fault.fault == Fault::stall)
    limit = std::min<std::uint64_t>(fault.bytes, length);
  file.seekg(static_cast<std::streamoff>(start));
  std::vector<char> buffer(1 << 20);
  std::uint64_t sent = 0;
  // The body goes out in 1 MiB chunks, and stopping_ is checked between chunks so stop can end a
  // large transfer.
  while (sent < limit && !stopping_.load()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - sent));
    file.read(buffer.data(), static_cast<std::streamsize>(want));
    if (fault.fault == Fault::wrong_body) {
      // Inverting every byte keeps the length correct while making the content differ.
      for (std::size_t i = 0; i < want; ++i) buffer[i] = static_cast<char>(~buffer[i]);
    }
    if (!send_all(fd, std::string_view(buffer.data(), want))) return;
    sent += want;
  }
  if (fault.fault == Fault::stall) {
    // The socket stays open after the partial body until stop is called or the peer disconnects.
    wait_stopped(fd);
    return;
  }
  if (fault.fault == Fault::endless) {
    const std::string filler(65536, 'x');
    // After the file, 64 KiB blocks of 'x' follow until a send fails or the server stops.
    while (!stopping_.load() && send_all(fd, filler)) {
    }
  }
}

}  // namespace pimlet::test
