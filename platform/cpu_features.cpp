/*
 * Thin wrappers that run the CPUID instruction for one leaf and sub-leaf, and read extended
 * control register 0 through XGETBV.
 */
#include "platform/cpu_features.h"

#include <cpuid.h>

namespace pimlet::platform {

CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidRegs r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

std::uint64_t xgetbv0() {
  std::uint32_t lo = 0, hi = 0;
  // ECX 0 selects XCR0; the 64-bit value comes back split, high half in EDX and low half in EAX.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace pimlet::platform
