#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace pimlet::platform {

// The UI thread's event loop (a GLib main context): timers, readable descriptors, signals, the end
// of another process and calls posted from other threads all run on the thread that calls `run`.
class MainLoop {
 public:
  using Call = std::function<void()>;

  MainLoop();
  // On the process's global context when `global_context`: the one a toolkit (GTK) dispatches its
  // window events on. Sources left on it at destruction stay there unrun.
  explicit MainLoop(bool global_context);
  // Posted calls that never ran are destroyed unrun, so what they own is freed.
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs until `quit`; returns at once when `quit` came first.
  void run();
  // Ends `run` after the current callback; callable from any thread.
  void quit();
  // Waits for the next ready source and runs it, on the loop's thread: a window with a loop of its
  // own calls this so the rest of the loop (timers, posts, signals) keeps running meanwhile.
  void iterate();

  // Runs `call` on the loop's thread; callable from any thread. False once the loop is destroyed
  // or cannot take more (the call is then destroyed by the caller's copy only).
  bool post(Call call);

  // A handle to `post` that may outlive the loop: once the loop is gone it returns false.
  std::function<bool(Call)> poster() const;

  // A one-shot timer; returns its id for `cancel` (0 never is an id).
  std::uint32_t add_timeout(std::uint32_t ms, Call call);
  // Calls `call` whenever fd is readable, until `cancel`.
  std::uint32_t watch_readable(int fd, Call call);
  // Calls `call` on each SIGINT or SIGTERM (delivered through the loop, not in a handler).
  std::uint32_t watch_signal(int signal, Call call);
  // Calls `call` once when process `pid` ends; 0 when it cannot be watched (no such process).
  std::uint32_t watch_process_end(long pid, Call call);
  void cancel(std::uint32_t id);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pimlet::platform
