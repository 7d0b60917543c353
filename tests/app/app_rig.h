#pragma once

// An App over a temporary install, its host built from doubles, for the tests that build an App in
// their own process. Header-only: the test glob builds only *_test.cpp files.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/automation.h"
#include "app/make_host.h"
#include "platform/main_loop.h"
#include "tests/support/app_host_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/tiny_gguf.h"
#include "voice/vad/silero_model.h"

namespace pimlet::win {

// An App over a temporary install, its host built from doubles.
struct AppRig {
  AppRig() = default;
  // On the global context, where GTK's window events arrive, for an App with its window.
  explicit AppRig(bool global_context) : loop(global_context) {}

  test::AppHostFolder folder;
  test::AppSeamRecord record;
  test::PortBlocker taken_port;
  test::ScopedEnv port{"PIMLET_NATIVE_PORT", std::to_string(taken_port.port())};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  platform::MainLoop loop;
  std::vector<std::string> scripts;

  App::Options options() {
    App::Options o;
    o.automation = automation_enabled();
    o.loader_context = folder.context(true);
    o.paths.exe_dir = o.loader_context.exe_dir;
    o.paths.data_dir = o.loader_context.data_dir;
    o.paths.preferences_file = o.paths.data_dir / "preferences.json";
    o.paths.resources_dir = o.loader_context.resources_dir;
    o.web_root = folder.path() / "web";
    test::AppHostFolder::write_text(o.web_root / "face" / "index.html", "<p>jar</p>");
    test::AppHostFolder::write_floats(o.paths.resources_dir / "a0.dat",
                                std::vector<float>(SileroWeights::float_count, 0.0f));
    o.factory = [this](const HostContext& context) { return make_host(context, test::app_test_seams(record)); };
    o.quality_probe = [] {
      SystemProbe probe;
      probe.adapter_name = "NVIDIA GeForce GTX 1080";
      return probe;
    };
    return o;
  }
};

}  // namespace pimlet::win
