#pragma once

// Makes the state-file reader fail to open chosen files, as a disk error or another user's file
// would, for as long as the object lives; StateFileMoveFault does the same to setting one aside, as a
// data folder the user may not write would.

#include <set>
#include <string>
#include <utility>

#include "platform/regular_file.h"

namespace pimlet::test {

class StateFileFault {
 public:
  // Files are named by their file name ("life.json"); error is the errno the open fails with.
  StateFileFault(std::set<std::string> names, int error) {
    platform::set_state_file_fault([names = std::move(names), error](const std::filesystem::path& path) {
      return names.contains(path.filename().string()) ? error : 0;
    });
  }
  ~StateFileFault() { platform::set_state_file_fault(nullptr); }
  StateFileFault(const StateFileFault&) = delete;
  StateFileFault& operator=(const StateFileFault&) = delete;
};

class StateFileMoveFault {
 public:
  StateFileMoveFault(std::set<std::string> names, int error) {
    platform::set_state_file_move_fault([names = std::move(names), error](const std::filesystem::path& path) {
      return names.contains(path.filename().string()) ? error : 0;
    });
  }
  ~StateFileMoveFault() { platform::set_state_file_move_fault(nullptr); }
  StateFileMoveFault(const StateFileMoveFault&) = delete;
  StateFileMoveFault& operator=(const StateFileMoveFault&) = delete;
};

}  // namespace pimlet::test
