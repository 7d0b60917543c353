#pragma once

#include <optional>
#include <string>

namespace pimlet::platform {

// Variables that only this program reads, set while other threads may be reading the environment.
// glibc's setenv races with getenv on other threads, so such values live in a locked overlay that
// the readers consult before the process environment. Callable from any thread.
void set_env_overlay(const char* name, const std::string& value);

// The overlay's value, else the process environment's; nothing when neither holds the name.
std::optional<std::string> env_lookup(const char* name);

}  // namespace pimlet::platform
