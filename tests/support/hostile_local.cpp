/*
 * Test helpers that put a server under hostile local conditions: a FIFO, a listener whose backlog
 * is already full, a client that keeps writing after its response, a crowd of silent connections,
 * a small private tmpfs, and a forked child run under a timeout and optionally as another user.
 * PersistentWriter and HeadlessCrowd each start one thread in their constructor and share state
 * with it only through atomics and, for HeadlessCrowd, a wake pipe. Their destructors stop and
 * join that thread, so the objects must outlive any check of their counters.
 */
#include "tests/support/hostile_local.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace pimlet::test {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

StuckListener::StuckListener(const std::filesystem::path& path) : path_(path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must keep room for the terminating zero, so a path of that length or longer leaves
  // the listener unmade and ready() false.
  if (text.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, text.data(), text.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  ::unlink(text.c_str());
  // The unlink just before removes a leftover socket file at the path, which would otherwise make
  // bind fail.
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 0) != 0) {
    return;
  }
  // A queue of length 0 takes one connection that nobody accepts; the next ones find it full.
  for (int& fd : filler_) {
    // Non-blocking, so a connect into the full queue returns EAGAIN at once instead of waiting.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // Full already: this one is the proof.
      ready_ = errno == EAGAIN;
      return;
    }
  }
  ready_ = false;  // never filled up
}

// Descriptors never opened stay -1, so this cleanup undoes the constructor even when it stopped
// part-way.
StuckListener::~StuckListener() {
  for (const int fd : filler_) {
    if (fd >= 0) ::close(fd);
  }
  if (listener_ >= 0) ::close(listener_);
  ::unlink(path_.c_str());
}

// The thread starts in the initializer list; thread_ is declared after the atomics that run uses,
// so they are built before it starts.
PersistentWriter::PersistentWriter(int port, std::string request)
    : thread_([this, port, request = std::move(request)] { run(port, request); }) {}

// stop alone does not wake a blocked poll, so the join can wait out the 10 s read poll or the 20
// ms write poll.
PersistentWriter::~PersistentWriter() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void PersistentWriter::stop() { stop_ = true; }

void PersistentWriter::run(int port, std::string request) {
  // connect_loopback returns a non-blocking socket, which is why every recv and send below may
  // give EAGAIN.
  const int fd = connect_loopback(port, true);
  if (fd < 0 || !send_all(fd, request)) {
    if (fd >= 0) ::close(fd);
    finished_ = true;
    return;
  }
  // The response, up to the server's shut-down of its side.
  char buffer[4096];
  for (;;) {
    pollfd item{fd, POLLIN, 0};
    // A 10 s silence, a poll error or a stop ends reading without setting answered_, so the write
    // phase is skipped.
    if (::poll(&item, 1, 10000) <= 0 || stop_) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // recv returning 0 is the server's shutdown of its sending side; only then does writing begin.
    if (n == 0) {
      answered_ = true;
      break;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  const std::string chunk(65536, 'w');
  while (answered_ && !stop_) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    // A full buffer waits up to 20 ms for room and retries, so stop is looked at again at least
    // that often.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd item{fd, POLLOUT, 0};
      ::poll(&item, 1, 20);
      continue;
    }
    // A send returning 0 or any other error marks the connection cut off; MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE.
    cut_off_ = true;
    break;
  }
  ::close(fd);
  finished_ = true;
}

HeadlessCrowd::HeadlessCrowd(int port, int count) {
  // Without the pipe no thread starts, and the destructor then only closes whatever descriptors
  // are set.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, port, count] { run(port, count); });
}

HeadlessCrowd::~HeadlessCrowd() {
  if (thread_.joinable()) {
    const char byte = 0;
    // One byte on the pipe makes items[0] readable, which is the run loop's signal to leave.
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void HeadlessCrowd::run(int port, int count) {
  // Slot 0 is the wake pipe's read end; slots 1 to count hold the connections, -1 where a connect
  // failed.
  std::vector<pollfd> items(static_cast<std::size_t>(count) + 1);
  items[0] = {wake_[0], POLLIN, 0};
  for (std::size_t i = 1; i < items.size(); ++i) items[i] = {connect_loopback(port, false), POLLIN, 0};
  for (;;) {
    // A connection that could not be made (a full accept queue) is tried again shortly.
    bool missing = false;
    for (std::size_t i = 1; i < items.size(); ++i) missing = missing || items[i].fd < 0;
    // poll ignores negative descriptors, so failed slots are retried only through the 10 ms
    // timeout; with none missing it waits without limit for data, a close or the wake byte.
    if (::poll(items.data(), items.size(), missing ? 10 : -1) < 0 && errno != EINTR) break;
    if (items[0].revents != 0) break;
    for (std::size_t i = 1; i < items.size(); ++i) {
      auto& item = items[i];
      // Open connections with no event are left alone; a slot at -1 falls through to a new
      // connect.
      if (item.fd >= 0 && item.revents == 0) continue;
      if (item.fd >= 0) {
        char scratch[512];
        const ssize_t n = ::recv(item.fd, scratch, sizeof scratch, 0);
        // Stray bytes or a spurious wake-up keep the connection; only an end of stream or a hard
        // error closes it and counts a reconnect.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ::close(item.fd);
        ++reconnects_;
      }
      // If this connect fails too, the slot goes back to -1 and a later pass retries it; revents
      // is cleared so a stale event is not acted on.
      item.fd = connect_loopback(port, false);
      item.revents = 0;
    }
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].fd >= 0) ::close(items[i].fd);
  }
}

bool mount_small_tmpfs(const std::filesystem::path& folder, std::size_t bytes) {
  // The new mount namespace belongs to the calling thread, so the tmpfs is seen only by it and by
  // threads it starts afterwards.
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Private, so nothing mounted here reaches the namespace the test came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool running_as_root() { return ::geteuid() == 0; }

bool change_owner(const std::filesystem::path& path, unsigned uid) { return ::chown(path.c_str(), uid, uid) == 0; }

std::optional<int> run_in_child(const std::function<int()>& body, int timeout_ms, std::optional<unsigned> uid) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Groups are dropped and the gid set before the uid, since once the uid is not root the other
    // two are no longer allowed; a failed switch exits with 126.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    // 125 is the result when body throws; _exit skips the parent's atexit handlers and static
    // destructors in the child.
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  // The child's end is read from a process descriptor, so the wait needs no polling.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd item{handle, POLLIN, 0};
  int ready;
  do {
    // If pidfd_open failed, ready is 0 and the child is treated as timed out; after an EINTR the
    // poll restarts with the full timeout.
    ready = handle >= 0 ? ::poll(&item, 1, timeout_ms) : 0;
  } while (ready < 0 && errno == EINTR);
  if (handle >= 0) ::close(handle);
  int status = 0;
  // A timed-out child is killed, and in every case it is reaped so no zombie is left.
  if (ready <= 0) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return std::nullopt;
  // A child ended by a signal gives no result.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace pimlet::test
