#pragma once

// The brain's log and its environment reading: every "[llama] " line goes through log_line, and the
// brain's "PIMLET_" variables are read with env_text.

#include <string>
#include <string_view>

namespace pimlet::llama {

// Writes the line and a newline to standard error under a process-wide lock, so lines from the
// worker, the load side task and the libraries never interleave.
void log_line(std::string_view line);

// The variable's value; empty when it is unset.
std::string env_text(const char* name);

}  // namespace pimlet::llama
