#pragma once

#include "app/model_profile.h"
#include "app/system_probe.h"

namespace pimlet::win {

// The memory check before start-up: below 8 GiB available, or unknown, refuses; below 12 GiB
// warns and asks; otherwise passes silently. Logs its level. In automation mode nothing is asked:
// "ok" and "warn" pass. True means start.
bool ram_preflight(const SystemProbe& probe);

// The video-memory check before the brain loads: below 8 GiB available (4 GiB for the small
// profile) warns and asks; unknown passes. True means go on.
bool vram_preflight(const SystemProbe& probe, bool log, MacModel profile);

}  // namespace pimlet::win
