/*
 * The window's state lives in a shared State that each poster captures by shared_ptr, so a post
 * made after the window is destroyed still lands on valid memory and is refused. Every post counts
 * and wakes waiters. Only posts made while open are stored and counted as accepted.
 */
#include "tests/support/fake_update_window.h"

#include <deque>

namespace pimlet::test {

struct FakeUpdateWindow::State {
  mutable std::mutex lock;
  mutable std::condition_variable posted;
  bool open = true;
  int posts = 0;
  std::deque<std::unique_ptr<win::UpdateCheckResult>> results;
  int accepted = 0;
};

FakeUpdateWindow::FakeUpdateWindow() : state_(std::make_shared<State>()) {}

// Closing here makes any poster the checker still holds refuse later posts.
FakeUpdateWindow::~FakeUpdateWindow() { close(); }

win::UpdateResultPost FakeUpdateWindow::poster() const {
  return [state = state_](std::unique_ptr<win::UpdateCheckResult> result) {
    std::lock_guard<std::mutex> hold(state->lock);
    ++state->posts;
    if (state->open) {
      ++state->accepted;
      state->results.push_back(std::move(result));
    }
    state->posted.notify_all();
    // Returning the flag tells the caller whether the post was refused; a refused result is
    // destroyed when this call returns.
    return state->open;
  };
}

void FakeUpdateWindow::close() {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->open = false;
}

void FakeUpdateWindow::wait_for_posts(int count) const {
  std::unique_lock<std::mutex> hold(state_->lock);
  // Refused posts count too, so this also returns for posts made after close().
  state_->posted.wait(hold, [&] { return state_->posts >= count; });
}

int FakeUpdateWindow::posts() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->posts;
}

int FakeUpdateWindow::accepted() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->accepted;
}

std::unique_ptr<win::UpdateCheckResult> FakeUpdateWindow::take() {
  std::lock_guard<std::mutex> hold(state_->lock);
  // Null when nothing is left.
  if (state_->results.empty()) return nullptr;
  auto result = std::move(state_->results.front());
  state_->results.pop_front();
  return result;
}

}  // namespace pimlet::test
