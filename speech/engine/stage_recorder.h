#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pimlet::pocket_tts {

// The named moments of one request, kept only when stage timing is on (it is off unless a caller
// turns it on). Marked by one thread at a time.
class StageRecorder {
 public:
  explicit StageRecorder(bool enabled = false) : enabled_(enabled) {}
  void mark(const char* stage) {
    if (enabled_) marks_.emplace_back(stage, std::chrono::steady_clock::now());
  }
  const std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>& marks() const { return marks_; }

 private:
  bool enabled_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks_;
};

}  // namespace pimlet::pocket_tts
