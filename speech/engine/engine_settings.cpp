#include "speech/engine/engine_settings.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "audio/simd_level.h"
#include "platform/thread_priority.h"

namespace pimlet::pocket_tts {
namespace {

// The digit of a value that is exactly one digit from 0 to `highest`, else -1. Values are compared
// byte for byte: " 1" or "02" are not accepted.
int single_digit(const char* value, int highest) {
  if (value == nullptr || value[0] == '\0' || value[1] != '\0') return -1;
  const int digit = value[0] - '0';
  return digit >= 0 && digit <= highest ? digit : -1;
}

}  // namespace

int probe_simd() {
  // Same CPUID and XGETBV probe as the process-wide kernel level, kept apart from "PIMLET_SIMD".
  return cpu_simd_level() == SimdLevel::avx2 ? 2 : 1;
}

int simd_level() {
  static const int level = [] {
#if defined(__x86_64__)
    const int probed = probe_simd();
#else
    const int probed = 0;
#endif
    const int cap = single_digit(std::getenv("PIMLET_POCKET_SIMD"), 2);
    return cap >= 0 ? std::min(probed, cap) : probed;
  }();
  return level;
}

int attention_mode() {
  static const int mode = [] {
    const int chosen = single_digit(std::getenv("PIMLET_POCKET_ATTN"), 3);
    return chosen >= 0 ? chosen : 2;
  }();
  return mode;
}

int read_thread_priority(std::string_view variable) {
  const int digit = single_digit(std::getenv(std::string(variable).c_str()), 9);
  return digit >= 0 ? digit : 1;
}

int thread_priority() {
  static const int priority = read_thread_priority("PIMLET_POCKET_THREAD_PRIORITY");
  return priority;
}

void raise_synthesis_thread_priority() {
  thread_local bool raised = false;
  if (raised || thread_priority() <= 0) return;
  raised = true;
  // Linux has no "highest normal" class: one nice step up, which needs CAP_SYS_NICE or a raised
  // RLIMIT_NICE. Without them the thread keeps its priority, as the speech works either way.
  platform::raise_thread_priority();
}

}  // namespace pimlet::pocket_tts
