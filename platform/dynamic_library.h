#pragma once

#include <string>

namespace pimlet::platform {

// Loads a shared library for the life of the process (never unloaded; loading one that is already
// in the process only adds a reference). A name with a slash is that file. A bare name
// ("libllama.so") is first matched against the libraries the process already holds, by file name
// with or without a version suffix ("libllama.so.0"), then goes through the loader's standard
// search. Returns empty text on success, else the loader's reason.
std::string load_library(const std::string& file);

}  // namespace pimlet::platform
