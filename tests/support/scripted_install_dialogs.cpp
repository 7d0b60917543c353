/*
 * Stands in for the installer's dialogs. hooks() hands out an ask callback that records each
 * message and answers it from the test's list, a log callback, and a factory that makes one
 * ScriptedWindow per progress window. All of these write into one shared State under its mutex,
 * and each window records its calls into its own slot of State::windows, so tests can read the
 * getters from another thread. A window's run blocks until the window is closed. Meanwhile it
 * pumps either the caller's loop or its own tick loop, and after every change it tests its
 * scripted presses, clicking the button when the front one holds.
 */
#include "tests/support/scripted_install_dialogs.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/fd_wait.h"
#include "platform/main_loop.h"

namespace pimlet::test {

// Held through a shared_ptr so that the log hook, which captures the pointer rather than this,
// keeps the state alive. answers_used counts how many answers have been taken from the front of
// the list.
struct ScriptedInstallDialogs::State {
  mutable std::mutex lock;  // the log arrives from the installer's worker and the leave-out thread
  std::vector<Asked> asked;
  std::vector<Window> windows;
  std::vector<std::string> log;
  std::size_t answers_used = 0;
};

namespace {

// Ticks every few milliseconds so a test never waits on the real window's period.
constexpr int tick_ms = 5;

// One progress window, bound to slot index_ of State::windows; every setter appends an event there
// under the lock. presses_ is consumed front first, one press for each condition that holds.
class ScriptedWindow final : public platform::ProgressDialog {
 public:
  ScriptedWindow(ScriptedInstallDialogs::State& state, std::size_t index,
                 std::vector<ScriptedInstallDialogs::Press> presses, bool fail, std::function<void()> after_press)
      : state_(state), index_(index), presses_(std::move(presses)), fail_(fail), after_press_(std::move(after_press)) {}

  // When scripted to fail, returns false without recording anything. Otherwise it records
  // "created" and the first text before the created handler runs, and calls check once before any
  // tick, so a press whose condition already holds closes the window before the loop begins. It
  // returns only after a click has set closed_, then records "destroyed".
  bool run(std::string_view, std::string_view heading, std::string_view text, bool timer, Handlers handlers) override {
    if (fail_) return false;
    handlers_ = std::move(handlers);
    record([&](auto& w) {
      w.heading = std::string(heading);
      w.events.push_back("created");
      w.texts.emplace_back(text);
    });
    if (handlers_.created) handlers_.created();
    check();
    if (loop_ != nullptr) {
      run_on_loop(timer);
    } else {
      run_alone(timer);
    }
    record([](auto& w) { w.events.push_back("destroyed"); });
    if (handlers_.destroyed) handlers_.destroyed();
    return true;
  }
  // Used when there is no caller's loop. Each pass waits up to tick_ms for the watched descriptor,
  // fires the timer handler at most once per tick_ms, then tests the presses.
  void run_alone(bool timer) {
    auto next_tick = std::chrono::steady_clock::now();
    while (!closed_) {
      // Before the start there is no descriptor: the wait then only spends the tick.
      if (platform::wait_readable(fd_, tick_ms) && ready_) ready_();
      // closed_ is read again here because ready_ may have led to a click.
      if (!closed_ && timer && std::chrono::steady_clock::now() >= next_tick) {
        next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms);
        if (handlers_.timer) handlers_.timer();
      }
      check();
    }
  }
  // As a real window does on the caller's loop: its other sources run between the window's own.
  void run_on_loop(bool timer) {
    // The timeout re-adds itself from its own callback, so only one tick is pending at a time.
    // tick_ holds that timeout's id, or 0 once it has fired and was not re-added because the
    // window had closed.
    std::function<void()> arm = [&] {
      tick_ = loop_->add_timeout(tick_ms, [&, timer] {
        tick_ = 0;
        if (!closed_ && timer && handlers_.timer) handlers_.timer();
        if (!closed_) arm();
      });
    };
    arm();
    // A descriptor handed to watch before this point gets its readable source here; fd_source_ is
    // 0 while none exists.
    if (fd_ >= 0 && fd_source_ == 0) fd_source_ = loop_->watch_readable(fd_, [this] { on_ready(); });
    while (!closed_) {
      loop_->iterate();
      check();
    }
    // Once closed, both sources are removed and their ids zeroed before run records "destroyed".
    loop_->cancel(tick_);
    loop_->cancel(fd_source_);
    tick_ = fd_source_ = 0;
  }
  // Readiness that arrives after a click is dropped.
  void on_ready() {
    if (!closed_ && ready_) ready_();
  }
  void set_measured() override {
    record([](auto& w) {
      w.measured = true;
      w.events.push_back("measured");
    });
  }
  void set_position(int position) override {
    record([&](auto& w) {
      w.positions.push_back(position);
      w.events.push_back("position:" + std::to_string(position));
    });
  }
  void set_text(std::string_view text) override {
    record([&](auto& w) {
      w.texts.emplace_back(text);
      w.events.push_back("text:" + std::string(text));
    });
  }
  void enable_button(bool enabled) override {
    record([&](auto& w) {
      w.enabled = enabled;
      w.events.push_back(enabled ? "enabled:1" : "enabled:0");
    });
  }
  // With no clicked handler a click always closes the window; otherwise the handler's return value
  // decides, and "click:stay" leaves the window open. A click on a window that is already closed
  // records nothing.
  void click_button() override {
    if (closed_) return;
    const bool close = !handlers_.clicked || handlers_.clicked();
    record([&](auto& w) { w.events.push_back(close ? "click:close" : "click:stay"); });
    if (close) closed_ = true;
  }
  // May be called before run or during it. On a loop, the previous source is cancelled before the
  // new descriptor's source is added.
  void watch(int fd, std::function<void()> ready) override {
    fd_ = fd;
    ready_ = std::move(ready);
    if (loop_ != nullptr) {
      loop_->cancel(fd_source_);
      fd_source_ = loop_->watch_readable(fd_, [this] { on_ready(); });
    }
  }

 private:
  // Applies change to this window's record while holding the shared lock.
  template <typename F>
  void record(F change) {
    std::lock_guard<std::mutex> hold(state_.lock);
    change(state_.windows[index_]);
  }
  // Presses Cancel, like a user, when the next scripted condition holds.
  void check() {
    // Each condition sees a copy taken under the lock, so it runs without holding the
    // non-recursive mutex. Presses fire strictly in order, and a later one is tested only after
    // the one before it has held and clicked. After a "click:stay" the loop goes on to the next
    // press; a closing click ends it. after_press_ runs after the click, outside the lock.
    while (!closed_ && !presses_.empty()) {
      ScriptedInstallDialogs::Window seen;
      {
        std::lock_guard<std::mutex> hold(state_.lock);
        seen = state_.windows[index_];
      }
      if (!presses_.front()(seen)) return;
      presses_.erase(presses_.begin());
      click_button();
      if (after_press_) after_press_();
    }
  }

  ScriptedInstallDialogs::State& state_;
  std::size_t index_;
  std::vector<ScriptedInstallDialogs::Press> presses_;
  bool fail_;
  std::function<void()> after_press_;
  Handlers handlers_;
  std::function<void()> ready_;
  int fd_ = -1;
  std::uint32_t fd_source_ = 0;
  std::uint32_t tick_ = 0;
  bool closed_ = false;
};

}  // namespace

ScriptedInstallDialogs::ScriptedInstallDialogs() : state_(std::make_shared<State>()) {}

// ask and progress_window capture this, so this object has to outlive any use of those hooks; log
// captures only the shared state.
win::FirstRunHooks ScriptedInstallDialogs::hooks() {
  win::FirstRunHooks hooks;
  hooks.keep_awake = false;
  hooks.automation = false;
  hooks.ask = [this](std::string_view instruction, std::string_view content,
                     const std::vector<win::MessageButton>& buttons) -> std::int32_t {
    Asked asked{std::string(instruction), std::string(content), {}};
    for (const auto& button : buttons) asked.buttons.push_back(button.id);
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->asked.push_back(asked);
    // Answers are used in order. Once they run out, the dialog's last button id is returned, or
    // button_quit_alone when it has no buttons. For example, with answers {5} and two dialogs, the
    // first gets 5 and the second gets its last button.
    if (state_->answers_used < answers.size()) return answers[state_->answers_used++];
    return buttons.empty() ? win::button_quit_alone : buttons.back().id;
  };
  hooks.progress_window = [this]() -> std::unique_ptr<platform::ProgressDialog> {
    // In the windowless case no slot is added, so windows() stays empty.
    if (windowless) return nullptr;
    std::size_t index;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      // The slot is reserved under the lock, so the n-th window made sits at windows()[n] and
      // takes presses[n]; windows past the end of presses get no presses.
      index = state_->windows.size();
      state_->windows.emplace_back();
    }
    std::vector<Press> script = index < presses.size() ? presses[index] : std::vector<Press>{};
    return std::make_unique<ScriptedWindow>(*state_, index, std::move(script), fail_to_show, after_press);
  };
  hooks.log = [state = state_](const std::string& line) {
    std::lock_guard<std::mutex> hold(state->lock);
    state->log.push_back(line);
  };
  return hooks;
}

std::vector<ScriptedInstallDialogs::Asked> ScriptedInstallDialogs::asked() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->asked;
}

std::vector<ScriptedInstallDialogs::Window> ScriptedInstallDialogs::windows() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->windows;
}

std::vector<std::string> ScriptedInstallDialogs::log() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->log;
}

// Needs an exact whole-line match against a recorded log line.
bool ScriptedInstallDialogs::logged(const std::string& line) const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return std::find(state_->log.begin(), state_->log.end(), line) != state_->log.end();
}

}  // namespace pimlet::test
