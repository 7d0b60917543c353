#include "app/show_message.h"

#include <cstdio>

namespace pimlet::win {

std::int32_t show_message(std::string_view instruction, std::string_view content,
                          const std::vector<MessageButton>& buttons, bool error) {
  const std::size_t taken = buttons.size() < 8 ? buttons.size() : 8;
  const std::int32_t fallback = taken == 0 ? button_quit_alone : buttons[taken - 1].id;
  std::fprintf(stderr, "Hollowmere (%s): %.*s%s%.*s\n", error ? "error" : "warning",
               static_cast<int>(instruction.size()), instruction.data(), instruction.empty() ? "" : "\n\n",
               static_cast<int>(content.size()), content.data());
  std::fflush(stderr);
  return fallback;
}

}  // namespace pimlet::win
