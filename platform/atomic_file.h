#pragma once

#include <filesystem>
#include <string_view>

namespace pimlet::platform {

struct AtomicWrite {
  enum class Step { done, create, write, replace };
  Step failed_at = Step::done;  // done: the file now holds the bytes
  int error = 0;                // errno of the failed step
};

// Writes the bytes whole to NAME.tmp, fsyncs it and renames it over NAME, so a failed or
// interrupted write keeps the previous file. A failure after the temporary file was created
// removes it. The file is private to the user (mode 0600).
AtomicWrite write_file_atomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace pimlet::platform
