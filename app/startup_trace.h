#pragma once

#include <string>
#include <vector>

namespace pimlet {

struct StartupMark {
  std::string name;
  double ms;  // since the process start tick
};

// Records and logs "[startup] <name> <ms>" on standard error, once per name (names compare in their
// first 39 characters). The first 48 names are kept for startup_marks; later ones are logged only.
// Callable from any thread.
void startup_mark(const char* name);

// The recorded marks in recording order.
std::vector<StartupMark> startup_marks();

}  // namespace pimlet
