/*
 * Runs the start-up worker: either a first-run download chosen by the environment, or the window
 * system, memory check, model profile choice with optional download, installation check, and
 * finally the App on its main loop. Each RunAppHooks member, when empty, falls back to this
 * machine's probe, downloader or host factory. The profile, taken from preferences or from the
 * adapter, decides which models folder is searched and downloaded into, and it is saved only once
 * models are found. exit_code is written on every path: 0, or 3, 4 or 5 under automation, or 1
 * after a shown failure.
 */
#include "app/run_app.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "app/app.h"
#include "app/automation.h"
#include "app/model_files.h"
#include "app/preferences.h"
#include "app/preflight.h"
#include "app/process_entry.h"
#include "app/show_message.h"
#include "app/startup_trace.h"
#include "install/model_locator.h"
#include "platform/env_overlay.h"
#include "platform/exit_now.h"
#include "platform/jar_window.h"
#include "platform/main_loop.h"

namespace pimlet::win {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t large_profile_vram = 16'106'127'360;  // 15 GiB

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The GPU hook receives the memory result, so either half can be replaced; the real probe_gpus
// keeps only its RAM fields.
SystemProbe adapter_probe(const RunAppHooks& hooks) {
  SystemProbe status = hooks.memory ? hooks.memory() : memory_status();
  return hooks.gpus ? hooks.gpus(std::move(status)) : probe_gpus(std::move(status), true);
}

bool download(const RunAppHooks& hooks, const fs::path& target, MacModel profile, const fs::path& reuse,
              const InstallerFiles& files) {
  return hooks.download ? hooks.download(target, profile, reuse, files)
                        : first_run_download(target, profile, reuse, files);
}

}  // namespace

InstallerFiles installer_files(const AppPaths& paths) {
  // Captures copies of the two folders, so the function stays valid after paths is gone; each call
  // reruns the decoder self-test and the choice.
  return [exe_dir = paths.exe_dir, data_dir = paths.data_dir] {
    return choose_ear_decoder(exe_dir, data_dir, ear_decoder_self_test());
  };
}

MacModel profile_for_adapter(const SystemProbe& probe) {
  // An unknown VRAM size counts as 0, so a discrete adapter that reports nothing gets e4b, as does
  // an integrated one with 32 GiB.
  return !probe.integrated && probe.vram_dedicated.value_or(0) >= large_profile_vram ? MacModel::gemma12b
                                                                                     : MacModel::e4b;
}

MacModel choose_profile(const std::string& stored, const AppPaths& paths) {
  if (stored == "e4b") return MacModel::e4b;
  if (stored == "gemma12b") return MacModel::gemma12b;
  // Example: with no stored value, only models_e4b_dir present gives e4b; both folders, or
  // neither, give gemma12b.
  return is_dir(paths.models_e4b_dir) && !is_dir(paths.models_dir) ? MacModel::e4b : MacModel::gemma12b;
}

void run_app(const InstallerFiles& files, int& exit_code, bool automation, const AppPaths& paths,
             std::map<std::string, std::string>& options, const RunAppHooks& hooks) {
  exit_code = 0;
  // First-run mode only downloads into the given folder for the adapter's profile, with nothing to
  // reuse; its result is dropped and exit_code stays 0.
  if (const auto target = platform::env_lookup("PIMLET_FIRST_RUN"); target && !target->empty()) {
    const SystemProbe probe = adapter_probe(hooks);
    static_cast<void>(download(hooks, fs::path(*target), profile_for_adapter(probe), fs::path(), files));
    return;
  }

  // The window system comes up first: the start-up checks may need to ask through a dialog.
  bool windowed = false;
  if (!headless_mode()) {
    windowed = platform::start_gtk();
    if (!windowed) std::fprintf(stderr, "Native preview: the display cannot be opened; running without a window\n");
  }

  // A failed memory check quits with 0 for a user and 3 under automation.
  if (!ram_preflight(hooks.memory ? hooks.memory() : memory_status())) {
    exit_code = automation ? 3 : 0;
    return;
  }
  startup_mark("preflight");

  std::string missing = find_jar_pages(paths);
  const std::vector<std::string> entries = required_model_entries();
  std::optional<fs::path> found;
  std::string models_missing;
  MacModel profile;
  {
    Preferences preferences = Preferences::load(paths.preferences_file);
    const auto member = preferences.document.find("modelProfile");
    const std::string stored =
        member != preferences.document.end() && member->is_string() ? member->get<std::string>() : std::string();
    profile = choose_profile(stored, paths);
    found = locate_models(entries, paths, models_missing, profile);

    // A download is offered only when the models are absent but the jar pages exist, a download
    // source is configured and automation is off; the adapter, not the stored value, then picks
    // the profile.
    if (!found && missing.empty() && !models_download_base().empty() && !automation) {
      const SystemProbe probe = adapter_probe(hooks);
      profile = profile_for_adapter(probe);
      char vendor[16];
      std::snprintf(vendor, sizeof vendor, "0x%04X", static_cast<unsigned>(probe.vendor_id));
      std::fprintf(stderr, "Native preview: model profile %s on %s (%llu bytes dedicated, vendor %s%s)\n",
                   model_profile_name(profile), probe.adapter_name.empty() ? "no adapter" : probe.adapter_name.c_str(),
                   static_cast<unsigned long long>(probe.vram_dedicated.value_or(0)), vendor,
                   probe.integrated ? ", integrated" : "");
      const fs::path target = profile == MacModel::gemma12b ? paths.models_dir : paths.models_e4b_dir;
      const fs::path other = profile == MacModel::gemma12b ? paths.models_e4b_dir : paths.models_dir;
      // The other profile's folder, when it exists, is offered for reuse; a failed download
      // returns with exit_code still 0 and no message.
      if (!download(hooks, target, profile, is_dir(other) ? other : fs::path(), files)) return;
      found = locate_models(entries, paths, models_missing, profile);
      if (found) {
        preferences.set_model_profile(model_profile_name(profile));
        preferences.save();
      }
    }
  }

  // Problems are joined with "; ". Resource files are checked only against found models, together
  // with the --spec option when given.
  if (!found) missing += (missing.empty() ? "" : "; ") + models_missing;
  if (found) {
    const auto spec = options.find("spec");
    const fs::path given_spec = spec != options.end() ? fs::path(spec->second) : fs::path();
    if (const std::string resources = missing_resource_files(paths.resources_dir, *found, given_spec);
        !resources.empty())
      missing += (missing.empty() ? "" : "; ") + resources;
  }
  if (!missing.empty()) {
    std::fprintf(stderr, "Native preview: installation incomplete: %s\n", missing.c_str());
    // Automation gets code 4 and no dialog; a user sees the list and the code is 1.
    if (automation) {
      exit_code = 4;
      return;
    }
    show_message("Pimlet is not fully installed", "Missing: " + missing + ".", {{button_quit_alone, "Quit"}}, true);
    exit_code = 1;
    return;
  }

  App::Options app_options;
  app_options.paths = paths;
  app_options.loader_context.exe_dir = paths.exe_dir;
  app_options.loader_context.data_dir = paths.data_dir;
  app_options.loader_context.resources_dir = paths.resources_dir;
  app_options.loader_context.game_dir = paths.resources_dir / "game";
  app_options.loader_context.models_dir = *found;
  // The option map is moved into the loader context, so the caller's map is not to be relied on
  // afterwards.
  app_options.loader_context.options = std::move(options);
  app_options.loader_context.profile = profile;
  std::error_code ec;
  // Resolves links and relative parts; when that fails, for example on a missing folder, the raw
  // path is kept.
  app_options.web_root = fs::canonical(paths.web_root, ec);
  if (ec) app_options.web_root = paths.web_root;
  if (const auto page = platform::env_lookup("PIMLET_PREVIEW_PAGE"); page && !page->empty() && page->size() < 2048) {
    app_options.preview_page = *page;
  }
  app_options.factory = hooks.factory;
  app_options.automation = automation;
  app_options.windowed = windowed;
  app_options.quality_probe = [hooks] { return adapter_probe(hooks); };

  try {
    // GTK dispatches its window events on the global context: the loop runs there when windowed.
    platform::MainLoop loop(windowed);
    // Held in an optional so it can be destroyed explicitly while the loop still exists, or left
    // alone when quitting during load.
    std::optional<App> app;
    app.emplace(std::move(app_options), loop);
    std::fflush(stderr);
    loop.run();
    exit_code = app->exit_code();
    // Quitting while the loader still runs hands exit_code to platform::exit_now instead of
    // destroying the app.
    if (app->loader_running()) {
      std::fprintf(stderr, "Native preview: quit during load\n");
      platform::exit_now(exit_code);
    }
    app.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Native preview: %s\n", e.what());
    if (!automation) show_message("Pimlet could not wake", e.what(), {{button_quit_alone, "Quit"}}, true);
    exit_code = automation ? 5 : 1;
  }
}

}  // namespace pimlet::win
