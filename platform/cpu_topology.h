#pragma once

#include <filesystem>

namespace pimlet::platform {

// Physical cores of the highest efficiency class, read from a sysfs tree (normally "/sys"): on a
// hybrid processor the cores whose logical CPUs devices/cpu_core/cpus lists, otherwise every
// physical core of devices/system/cpu/cpuN/topology. A core is one (package, core id) pair, so
// hyper-threads count once. 0 when the tree cannot be read.
unsigned performance_core_count(const std::filesystem::path& sysfs_root);

}  // namespace pimlet::platform
