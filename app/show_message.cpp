#include "app/show_message.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/jar_window.h"
#include "platform/terminal.h"

namespace pimlet::win {

namespace {

// The answer typed on the terminal: a button's number in the list or its label, in any case. The
// end of input answers the fallback, as closing the dialog would.
std::int32_t ask_on_terminal(const std::vector<MessageButton>& buttons, std::size_t taken, std::int32_t fallback) {
  for (;;) {
    for (std::size_t i = 0; i < taken; ++i) std::fprintf(stderr, "  %zu) %s\n", i + 1, buttons[i].label);
    std::fprintf(stderr, "Your choice: ");
    std::fflush(stderr);
    const std::optional<std::string> line = platform::read_input_line();
    if (!line) {
      std::fputc('\n', stderr);
      return fallback;
    }
    for (std::size_t i = 0; i < taken; ++i) {
      const std::string label = buttons[i].label;
      bool same = label.size() == line->size();
      for (std::size_t k = 0; same && k < label.size(); ++k) {
        same = std::tolower(static_cast<unsigned char>(label[k])) == std::tolower(static_cast<unsigned char>((*line)[k]));
      }
      if (same || *line == std::to_string(i + 1)) return buttons[i].id;
    }
  }
}

}  // namespace

std::int32_t show_message(std::string_view instruction, std::string_view content,
                          const std::vector<MessageButton>& buttons, bool error) {
  const std::size_t taken = buttons.size() < 8 ? buttons.size() : 8;
  const std::int32_t fallback = taken == 0 ? button_quit_alone : buttons[taken - 1].id;
  if (platform::gtk_started()) {
    std::vector<platform::DialogButton> offered;
    for (std::size_t i = 0; i < taken; ++i) offered.push_back({buttons[i].id, buttons[i].label});
    return platform::message_dialog("Hollowmere", instruction, content, offered, error, fallback);
  }
  std::fprintf(stderr, "Hollowmere (%s): %.*s%s%.*s\n", error ? "error" : "warning",
               static_cast<int>(instruction.size()), instruction.data(), instruction.empty() ? "" : "\n\n",
               static_cast<int>(content.size()), content.data());
  std::fflush(stderr);
  // With someone at a terminal the question is asked there; with no one, nothing is agreed to.
  if (taken > 1 && platform::stdin_is_terminal() && platform::stderr_is_terminal()) {
    return ask_on_terminal(buttons, taken, fallback);
  }
  return fallback;
}

}  // namespace pimlet::win
