#include "app/program.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/automation.h"
#include "app/process_entry.h"
#include "app/show_message.h"
#include "app/startup_trace.h"
#include "ear/engine/ear_environment.h"
#include "platform/process.h"
#include "text/process_clock.h"

namespace pimlet::win {

int run_program(int argc, char** argv, const RunAppHooks& hooks) {
  // Start-up times count from here rather than from static initialisation.
  static std::atomic<bool> clock_taken{false};
  if (!clock_taken.exchange(true)) process_start_counter() = performance_counter();

  // Log lines must reach a console, a pipe or the journal; only a closed stream is pointed at
  // /dev/null, so no file opened later takes its place.
  if (!platform::ensure_standard_streams()) return 1;

  // setenv races with getenv on other threads: the one write to the environment comes before any
  // thread starts; later callers get the kept answer.
  ear::ensure_tf32_override();

  const bool automation = automation_enabled();
  const std::vector<std::string> args(argv, argv + argc);

  AppPaths paths;
  try {
    paths = resolve_app_paths();
    if (is_verify_bundle(args)) return verify_bundle(paths, stdout);
  } catch (const std::exception& e) {
    if (!automation) show_message("", e.what(), {}, true);
    return 1;
  }

  startup_mark("log");
  // Held for the life of the process; the system drops the lock when it ends.
  const InstanceClaim instance = claim_single_instance(paths);
  if (instance.handed_over) return 0;

  auto options = collect_options(args);
  startup_mark("process");

  int exit_code = 0;
  run_app(installer_files(paths), exit_code, automation, paths, options, hooks);
  return exit_code;
}

}  // namespace pimlet::win
