/*
 * Backs the brain's log and environment reads: one function-local mutex keeps whole lines together
 * on standard error, and variable lookups go through the platform's environment overlay.
 */
#include "brain/runtime/runtime_log.h"
#include "platform/env_overlay.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pimlet::llama {

void log_line(std::string_view line) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> guard(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string env_text(const char* name) {
  return platform::env_lookup(name).value_or(std::string());
}

}  // namespace pimlet::llama
