#include "app/show_message.h"

#include <cstdio>

#include "platform/jar_window.h"

namespace pimlet::win {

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
  return fallback;
}

}  // namespace pimlet::win
