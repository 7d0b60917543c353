#pragma once

#include <string_view>

namespace pimlet::platform {

// Keeps the machine from going to sleep while it lives: a "sleep" inhibitor lock taken from
// systemd-logind over the system bus. Where there is no logind (or no system bus) it holds nothing.
class SleepInhibitor {
 public:
  SleepInhibitor(std::string_view who, std::string_view why);
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace pimlet::platform
