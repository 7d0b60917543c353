#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pimlet::win {

struct MessageButton {
  std::int32_t id;
  const char* label;
};

// The ids the start-up dialogs use.
inline constexpr std::int32_t button_quit_alone = 2;
inline constexpr std::int32_t button_continue = 100;
inline constexpr std::int32_t button_quit = 101;

// The shell's one modal message, titled "Hollowmere", with at most eight buttons (the rest are
// dropped). Returns the chosen button's id. Without a window system the message goes to standard
// error and the answer is the fallback: the last button taken, or 2 when there is none; dismissing
// a dialog gives the same answer.
std::int32_t show_message(std::string_view instruction, std::string_view content,
                          const std::vector<MessageButton>& buttons, bool error);

}  // namespace pimlet::win
