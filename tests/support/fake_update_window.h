#pragma once

// The jar window as the update check sees it: it takes the one posted result from any thread, and
// once closed it refuses later posts, so the checker frees their results unread.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "install/update/update_check.h"

namespace pimlet::test {

class FakeUpdateWindow {
 public:
  FakeUpdateWindow();
  ~FakeUpdateWindow();
  FakeUpdateWindow(const FakeUpdateWindow&) = delete;
  FakeUpdateWindow& operator=(const FakeUpdateWindow&) = delete;

  // Posts into this window; stays safe to call after the window is gone.
  win::UpdateResultPost poster() const;
  void close();

  // Waits until `count` posts have been tried, accepted or refused.
  void wait_for_posts(int count) const;
  int posts() const;
  int accepted() const;
  // The results taken so far, oldest first.
  std::unique_ptr<win::UpdateCheckResult> take();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pimlet::test
