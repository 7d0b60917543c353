#pragma once

// An App whose host assembly waits until the rig ends: the test drives an App that has no host, and
// nothing but the test posts to its loop. Header-only: the test glob builds only *_test.cpp files.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/app/app_rig.h"

namespace pimlet::win {

struct HeldApp {
  AppRig rig;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::optional<App> app;

  App::Options options(bool automation) {
    App::Options o = rig.options();
    o.automation = automation;
    o.factory = [this](const HostContext&) -> HostParts {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return released; });
      throw std::runtime_error("no host needed");
    };
    return o;
  }

  App& start(App::Options o) {
    app.emplace(std::move(o), rig.loop);
    app->run_script = [this](const std::string& script) { rig.scripts.push_back(script); };
    return *app;
  }

  // Runs the loop until done() holds, checking every few milliseconds; false after 10 s.
  bool run_until(const std::function<bool()>& done) {
    bool reached = done();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reached && std::chrono::steady_clock::now() < limit) {
      rig.loop.add_timeout(2, [&] { rig.loop.quit(); });
      rig.loop.run();
      reached = done();
    }
    return reached;
  }

  ~HeldApp() {
    {
      const std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    // The loader ends at once now; joining it keeps it from outliving the rig.
    while (app && app->loader_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app.reset();
  }
};

}  // namespace pimlet::win
