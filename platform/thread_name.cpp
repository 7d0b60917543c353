/*
 * Cuts names to Linux's 15-byte thread-name limit and applies them.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace pimlet::platform {

std::string_view cut_thread_name(std::string_view name) noexcept {
  constexpr std::size_t kLimit = 15;
  if (name.size() <= kLimit) return name;
  std::size_t end = kLimit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void set_thread_name(std::string_view name) noexcept {
  const std::string cut(cut_thread_name(name));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace pimlet::platform
