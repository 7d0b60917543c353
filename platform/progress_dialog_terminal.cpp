#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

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
    if (handlers_.created) handlers_.created();
    using clock = std::chrono::steady_clock;
    auto next_tick = clock::now() + std::chrono::milliseconds(timer_ms);
    while (!closed_) {
      pollfd items[2];
      nfds_t count = 0;
      if (fd_ >= 0) items[count++] = {fd_, POLLIN, 0};
      const nfds_t input = count;
      if (input_) items[count++] = {STDIN_FILENO, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - clock::now()).count();
      const int ready = ::poll(items, count, left > 0 ? static_cast<int>(left) : 0);
      if (ready > 0) {
        if (fd_ >= 0 && (items[0].revents & POLLIN) != 0 && ready_) ready_();
        if (!closed_ && input_ && (items[input].revents & (POLLIN | POLLHUP)) != 0) {
          // The end of input (Ctrl+D) presses once; it cannot press again.
          if (!read_input_line()) input_ = false;
          click_button();
        }
      }
      if (!closed_ && clock::now() >= next_tick) {
        next_tick = clock::now() + std::chrono::milliseconds(timer_ms);
        if (timer && handlers_.timer) handlers_.timer();
      }
    }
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
    ready_ = std::move(ready);
  }

 private:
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
};

}  // namespace

std::unique_ptr<ProgressDialog> open_terminal_progress_dialog() {
  if (!stderr_is_terminal()) return nullptr;
  return std::make_unique<TerminalProgressDialog>();
}

}  // namespace pimlet::platform
