#pragma once

#include <cstdint>

namespace pimlet::platform {

struct CpuidRegs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// CPUID of one leaf and sub-leaf; all zero where the leaf does not exist.
CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0);

// XCR0 as XGETBV reports it; only call when CPUID leaf 1 reports OSXSAVE.
std::uint64_t xgetbv0();

}  // namespace pimlet::platform
