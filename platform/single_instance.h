#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pimlet::platform {

// An exclusive lock (flock) on a file, held until destruction. The file itself stays behind; only
// the lock says that an instance runs, so a crash never leaves a stale claim. A file that cannot be
// opened for writing is locked through a read-only descriptor; one that cannot be opened at all is
// a failure, never "taken".
class InstanceLock {
 public:
  enum class State { owned, taken, failed };

  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }
  // errno of a failure to open or lock the file; 0 when owned.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  State state_ = State::failed;
  int error_ = 0;
};

struct HandOverResult {
  bool delivered = false;
  unsigned long pid = 0;  // the listening process, when delivered
};

// A later launch's side: connects to the running instance's socket and sends it the message.
// Not delivered when nobody listens there yet, when the listener belongs to another user, or when
// it does not take the connection within about 1 s.
HandOverResult hand_over(const std::filesystem::path& socket_file, std::string_view message);

// The running instance's side: listens on the socket file (replacing a stale one, which is safe
// while the instance lock is held) and takes the messages of later launches.
class HandOverListener {
 public:
  // Throws std::system_error when the socket cannot be made.
  explicit HandOverListener(const std::filesystem::path& socket_file);
  ~HandOverListener();  // closes and removes the socket file
  HandOverListener(const HandOverListener&) = delete;
  HandOverListener& operator=(const HandOverListener&) = delete;

  // Readable when a launch is waiting; for the owner's wait set.
  int fd() const { return fd_; }

  // Accepts one waiting launch and returns its message (at most 256 bytes, read until the sender
  // closes or 1 s passes). Nothing when no launch waits; launches of other users are refused.
  std::optional<std::string> take_message();

 private:
  int fd_ = -1;
  std::filesystem::path file_;
};

}  // namespace pimlet::platform
