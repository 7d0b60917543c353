#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/host.h"
#include "app/model_profile.h"
#include "app/system_probe.h"
#include "install/installer/first_run_download.h"

namespace pimlet::win {

// The installer's leave-out list: the ear decoder files, the one to keep first.
using InstallerFiles = std::function<std::vector<std::string>()>;
InstallerFiles installer_files(const AppPaths& paths);

// The profile an adapter can carry: the large one on a discrete adapter with at least 15 GiB of its
// own memory, else the small one.
MacModel profile_for_adapter(const SystemProbe& probe);

// The profile without a download: the stored "e4b" or "gemma12b" (any other text counts as unset),
// else the small one when only its folder exists, else the large one.
MacModel choose_profile(const std::string& stored, const AppPaths& paths);

// What the start-up worker can be given instead of this machine's probes and services.
struct RunAppHooks {
  std::function<SystemProbe()> memory;                      // empty: memory_status
  std::function<SystemProbe(SystemProbe status)> gpus;      // empty: probe_gpus(status, true)
  std::function<bool(const std::filesystem::path& target, MacModel profile, const std::filesystem::path& reuse,
                     const InstallerFiles& files)>
      download;                                             // empty: first_run_download
  HostFactory factory;                                      // empty: make_host
};

// The start-up worker: memory check, model profile, first-run download, the installation check,
// then the jar. Writes the process exit code.
void run_app(const InstallerFiles& files, int& exit_code, bool automation, const AppPaths& paths,
             std::map<std::string, std::string>& options, const RunAppHooks& hooks = {});

}  // namespace pimlet::win
