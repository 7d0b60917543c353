#pragma once

// What a hostile (or just broken) local process can do to the program: leave a FIFO where a file
// should be, fill the disk, listen on a socket without ever accepting, keep writing into a connection that the
// server is done with, hold the server's places with connections that never ask for anything. And a way to run a piece
// of a test as an unprivileged user.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace pimlet::test {

// Makes a FIFO at the path (mode 0600); false on failure.
bool make_fifo(const std::filesystem::path& path);

// A local stream socket listening at `path` that never accepts and whose queue is already full, so
// a blocking connect to it waits for as long as the connecting side lets it.
class StuckListener {
 public:
  explicit StuckListener(const std::filesystem::path& path);
  ~StuckListener();
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;
  bool ready() const { return ready_; }

 private:
  int listener_ = -1;
  int filler_[2] = {-1, -1};
  bool ready_ = false;
  std::filesystem::path path_;
};

// A client of 127.0.0.1:port on its own thread: sends `request`, reads the response until the
// server shuts its side down, then writes into the connection as fast as it can until a send fails
// (the server closed it) or `stop` is called.
class PersistentWriter {
 public:
  PersistentWriter(int port, std::string request);
  ~PersistentWriter();
  PersistentWriter(const PersistentWriter&) = delete;
  PersistentWriter& operator=(const PersistentWriter&) = delete;

  void stop();
  std::size_t written() const { return written_.load(); }
  bool answered() const { return answered_.load(); }  // the response ended before writing began
  bool cut_off() const { return cut_off_.load(); }    // a send failed: the server closed it
  bool finished() const { return finished_.load(); }

 private:
  void run(int port, std::string request);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> answered_{false};
  std::atomic<bool> cut_off_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// `count` connections to 127.0.0.1:port on their own thread that never send a byte and, whenever
// the server closes one, open another at once: what keeps a server's places taken without ever
// asking it for anything.
class HeadlessCrowd {
 public:
  HeadlessCrowd(int port, int count);
  // Stops the thread and closes the connections.
  ~HeadlessCrowd();
  HeadlessCrowd(const HeadlessCrowd&) = delete;
  HeadlessCrowd& operator=(const HeadlessCrowd&) = delete;

  // Connections the server closed that were opened again.
  std::size_t reconnects() const { return reconnects_.load(); }

 private:
  void run(int port, int count);

  int wake_[2] = {-1, -1};  // the destructor writes to [1] to stop the thread
  std::atomic<std::size_t> reconnects_{0};
  std::thread thread_;
};

// Mounts a tmpfs of `bytes` at the folder, in a mount namespace of the calling thread's own (and of
// the threads it starts later), so it goes when they do; needs root. False when it cannot.
bool mount_small_tmpfs(const std::filesystem::path& folder, std::size_t bytes);

// True when the test runs as root, which file modes do not stop.
bool running_as_root();
// The user id of "nobody".
inline constexpr unsigned kUnprivilegedUid = 65534;

// Gives the file or folder to that user (and group of the same number); needs root.
bool change_owner(const std::filesystem::path& path, unsigned uid);

// Runs `body` in a forked child and returns its result (0 to 255), or nothing when the child
// crashed or did not end within `timeout_ms` (it is then killed). With `uid`, the child first
// switches to that user (group too), which needs root. The body must not use gtest assertions.
std::optional<int> run_in_child(const std::function<int()>& body, int timeout_ms,
                                std::optional<unsigned> uid = std::nullopt);

}  // namespace pimlet::test
