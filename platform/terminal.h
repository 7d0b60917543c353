#pragma once

#include <optional>
#include <string>

namespace pimlet::platform {

// Standard input or standard error is a terminal someone can read and answer.
bool stdin_is_terminal();
bool stderr_is_terminal();

// One line typed on standard input, without its line break; nothing at the end of input or on an
// error. Lines longer than 4 KiB are cut there (the rest of the line is read and dropped).
std::optional<std::string> read_input_line();

}  // namespace pimlet::platform
