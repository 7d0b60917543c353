#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "platform/main_loop.h"
#include "platform/progress_dialog.h"
#include "platform/terminal.h"

namespace pimlet::platform {

namespace {

// Progress lines on standard error, rewritten in place; Enter on standard input is the Cancel
// button when standard input is a terminal too.
class TerminalProgressDialog final : public ProgressDialog {
 public:
  bool run(std::string_view title, std::string_view instruction, std::string_view text, bool timer,
           Handlers handlers) override {
    handlers_ = std::move(handlers);
    text_ = std::string(text);
    input_ = stdin_is_terminal();
    std::fprintf(stderr, "%.*s: %.*s%s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(instruction.size()), instruction.data(), input_ ? " (Enter cancels)" : "");
    draw();
    // On the caller's loop when there is one, so its other sources keep running; else on one of its own.
    std::optional<MainLoop> own;
    if (loop_ == nullptr) own.emplace();
    running_ = loop_ != nullptr ? loop_ : &*own;
    if (input_) {
      input_source_ = running_->watch_readable(STDIN_FILENO, [this] {
        if (!input_) return;
        // The end of input (Ctrl+D) presses once; it cannot press again.
        if (!read_input_line()) input_ = false;
        click_button();
      });
    }
    if (fd_ >= 0) watch_source_ = running_->watch_readable(fd_, ready_);
    arm_tick(timer);
    if (handlers_.created) handlers_.created();
    while (!closed_) {
      running_->iterate();
      // A source is never removed from inside its own callback.
      if (!input_ && input_source_ != 0) {
        running_->cancel(input_source_);
        input_source_ = 0;
      }
    }
    for (std::uint32_t* source : {&input_source_, &watch_source_, &tick_source_}) {
      running_->cancel(*source);
      *source = 0;
    }
    running_ = nullptr;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (handlers_.destroyed) handlers_.destroyed();
    return true;
  }

  void set_measured() override { measured_ = true; }
  void set_position(int position) override {
    position_ = position;
    draw();
  }
  void set_text(std::string_view text) override {
    text_ = std::string(text);
    draw();
  }
  void enable_button(bool) override {}
  void click_button() override {
    if (closed_) return;
    if (!handlers_.clicked || handlers_.clicked()) closed_ = true;
  }
  void watch(int fd, std::function<void()> ready) override {
    fd_ = fd;
    ready_ = [this, ready = std::move(ready)] {
      if (!closed_) ready();
    };
    if (running_ != nullptr) {
      running_->cancel(watch_source_);
      watch_source_ = running_->watch_readable(fd_, ready_);
    }
  }

 private:
  // The window's period: the timer handler when asked for, and a wake-up either way.
  void arm_tick(bool timer) {
    tick_source_ = running_->add_timeout(timer_ms, [this, timer] {
      tick_source_ = 0;
      if (closed_) return;
      if (timer && handlers_.timer) handlers_.timer();
      if (!closed_) arm_tick(timer);
    });
  }
  void draw() {
    if (measured_) {
      std::fprintf(stderr, "\r%3d%%  %s\x1b[K", position_ / 100, text_.c_str());
    } else {
      std::fprintf(stderr, "\r%s\x1b[K", text_.c_str());
    }
    std::fflush(stderr);
  }
  Handlers handlers_;
  std::function<void()> ready_;
  std::string text_;
  int fd_ = -1;
  int position_ = 0;
  bool measured_ = false;
  bool closed_ = false;
  bool input_ = false;
  MainLoop* running_ = nullptr;
  std::uint32_t input_source_ = 0;
  std::uint32_t watch_source_ = 0;
  std::uint32_t tick_source_ = 0;
};

}  // namespace

std::unique_ptr<ProgressDialog> open_terminal_progress_dialog() {
  if (!stderr_is_terminal()) return nullptr;
  return std::make_unique<TerminalProgressDialog>();
}

}  // namespace pimlet::platform
