// The program's entry: prepares the process, resolves its folders and takes one of three roads:
// the bundle check, the hand-over to the instance already running for the same data folder, or
// the normal start.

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

int main(int argc, char** argv) {
  using namespace pimlet;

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

  win::AppPaths paths;
  try {
    paths = win::resolve_app_paths();
    if (win::is_verify_bundle(args)) return win::verify_bundle(paths, stdout);
  } catch (const std::exception& e) {
    if (!automation) win::show_message("", e.what(), {}, true);
    return 1;
  }

  startup_mark("log");
  // Held for the life of the process; the system drops the lock when it ends.
  const win::InstanceClaim instance = win::claim_single_instance(paths);
  if (instance.handed_over) return 0;

  const auto options = win::collect_options(args);
  startup_mark("process");

  // The jar window and the host assembly are not in this build yet: the start ends here.
  static_cast<void>(options);
  std::fprintf(stderr, "Native preview: the jar window is not built yet; stopping here\n");
  return 0;
}
