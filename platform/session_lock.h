#pragma once

#include <functional>

namespace pimlet::platform {

// The session's LockedHint from logind on the system bus; `changed` gets each new value. Without a
// system bus or logind it stays unlocked and silent.
class SessionLockWatch {
 public:
  explicit SessionLockWatch(std::function<void(bool locked)> changed);
  ~SessionLockWatch();
  SessionLockWatch(const SessionLockWatch&) = delete;
  SessionLockWatch& operator=(const SessionLockWatch&) = delete;

  bool locked() const;
  struct Signals;

 private:
  std::function<void(bool)> changed_;
  void* proxy_ = nullptr;
  unsigned long signal_ = 0;
};

}  // namespace pimlet::platform
