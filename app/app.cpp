/*
 * Runs the jar's UI-thread side. The constructor loads the preferences and picks a first-run
 * rendering quality. It then starts the hand-over listener and the signal watches, builds the
 * window when windowed, and starts the loader thread and the page view. The loader's result comes
 * back as a posted call to on_loader_result, which takes the host, derives the origin and writes
 * the tokened address to the url file. Menu commands, preference changes and window events become
 * short scripts that send hands to run_script or the web view. Posted callbacks hold a weak handle
 * to alive_, so they do nothing once the App is gone, and quit tears down in a fixed order before
 * ending the loop.
 */
#include "app/app.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/process_entry.h"
#include "app/show_message.h"
#include "app/startup_trace.h"
#include "app/tray_icon.h"
#include "app/visibility_watch.h"
#include "app/window_frame.h"
#include "platform/atomic_file.h"
#include "platform/env_overlay.h"
#include "platform/jar_window.h"
#include "platform/launch_page.h"
#include "platform/main_loop.h"
#include "platform/single_instance.h"
#include "platform/web_view.h"
#include "text/code_units.h"
#include "text/leading_number.h"
#include "transport/loopback_transport.h"

namespace pimlet::win {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t medium_quality_vram = 16'106'127'360;  // 15 GiB
// Upper bound for a timeout in milliseconds; the automation timeout is clamped to it before the
// cast to uint32, so a large setting stays in range.
constexpr double max_timer_ms = 2'147'483'647.0;
constexpr int window_width = 1280;
constexpr int window_height = 800;
constexpr std::uint32_t window_background = 0x080505;

// Steady clock, used only to time the shutdown steps; since_ uses the wall clock instead.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A GeForce RTX whose model number (a run of exactly four digits) starts with 3, 4 or 5.
bool recent_geforce_rtx(std::string_view name) {
  // Both words must appear somewhere in the name before any digits are examined.
  if (name.find("GeForce") == std::string_view::npos || name.find("RTX") == std::string_view::npos) return false;
  // Walks the name run by run: a non-digit advances one character, and a digit run is measured
  // whole and then skipped. E.g. the run 4070 has four digits and starts with 4, so it matches;
  // 2080 fails on its first digit; 30701 fails on its length of five.
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end - i == 4 && name[i] >= '3' && name[i] <= '5') return true;
    i = end;
  }
  return false;
}

}  // namespace

// Any state not listed falls through to the same label as "off".
std::string MicrophoneStatus::label() const {
  if (state == "on") return "Microphone on";
  if (state == "muted") return "Microphone off \u2014 muted";
  if (state == "paused") return "Microphone paused";
  if (state == "disconnected") return "Microphone offline";
  return "Microphone off";
}

int MicrophoneStatus::activity() const {
  // Only "on" gives activity; hearing then picks 2 over 1, and set_microphone_state clears it
  // whenever the state leaves "on".
  if (state != "on") return 0;
  return hearing ? 2 : 1;
}

const char* microphone_activity_name(int activity) {
  return activity == 2 ? "active" : activity == 1 ? "idle" : "unavailable";
}

std::optional<bool> json_optional_bool(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  // A NaN compares unequal to 0, so it counts as true.
  if (it->is_number()) return it->get<double>() != 0.0;
  return std::nullopt;
}

std::optional<double> env_number(const char* name) {
  const auto raw = platform::env_lookup(name);
  if (!raw) return std::nullopt;
  // Counts code points, not bytes, so 31 multi-byte characters still pass; an unset or empty
  // variable gives empty, and a longer value is rejected rather than cut.
  const std::size_t characters = count_code_points(*raw);
  if (characters < 1 || characters > 31) return std::nullopt;
  return leading_number(*raw);
}

std::string choose_quality(const SystemProbe& probe) {
  // Dedicated memory counts only on a non-integrated adapter whose size is known; e.g. 16 GiB on a
  // discrete adapter gives "medium" without the name test, while the same amount on an integrated
  // one falls to the name test.
  if (!probe.integrated && probe.vram_dedicated && *probe.vram_dedicated >= medium_quality_vram) return "medium";
  return recent_geforce_rtx(probe.adapter_name) ? "medium" : "low";
}

// Members initialise in declaration order, so prefs_ is loaded from options_ after it has been
// moved in, and automation_ reads the moved copy.
App::App(Options options, platform::MainLoop& loop)
    : options_(std::move(options)),
      loop_(loop),
      automation_(options_.automation),
      prefs_(Preferences::load(options_.paths.preferences_file)),
      alive_(std::make_shared<App*>(this)) {
  // Wall-clock milliseconds since 1970, unlike the steady clock that now_ms reads.
  since_ = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Quality is chosen once: automation runs and runs with a stored quality skip the probe, and the
  // choice is saved at once so later runs keep it.
  if (!automation_ && !prefs_.has_quality()) {
    // A test can inject quality_probe; otherwise this machine's adapters are probed.
    const SystemProbe probe = options_.quality_probe ? options_.quality_probe() : probe_gpus(memory_status(), true);
    const std::string quality = choose_quality(probe);
    std::fprintf(stderr, "Native preview: rendering starts at %s on %s (%llu bytes dedicated)\n", quality.c_str(),
                 probe.adapter_name.empty() ? "no adapter" : probe.adapter_name.c_str(),
                 static_cast<unsigned long long>(probe.vram_dedicated.value_or(0)));
    prefs_.set_quality(quality);
    prefs_.save();
  }

  bridge_script_ = load_host_script(101);
  overlay_script_ = load_host_script(102);
  // Outside automation mode automation_script_ stays empty.
  if (automation_) automation_script_ = load_host_script(103);

  // Launches that find this instance running ask it to show the jar.
  try {
    // If the listener cannot be made, the catch below only logs and the App runs on without taking
    // hand-overs.
    hand_over_ = std::make_unique<platform::HandOverListener>(instance_files(options_.paths).socket);
    hand_over_watch_ = loop_.watch_readable(hand_over_->fd(), [this] {
      const auto message = hand_over_->take_message();
      // Any other message is read and dropped.
      if (message && *message == show_jar_message()) {
        std::fprintf(stderr, "Native preview: shown by a second launch\n");
        show_jar();
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Native preview: a second launch cannot reach this one: %s\n", e.what());
  }
  // Index 0 watches SIGINT and index 1 SIGTERM; both quit with code 0, and the destructor cancels
  // both ids.
  for (int i = 0; i < 2; ++i) {
    signal_watches_[i] = loop_.watch_signal(i == 0 ? SIGINT : SIGTERM, [this] { quit(0); });
  }

  // Headless runs leave window_, frame_, watch_ and tray_ null; the calls below check for them.
  if (options_.windowed) create_window();
  // Sets the off state before the first show so the label and icon start from it.
  set_microphone_state("off");
  apply_always_on_top();
  show_jar();
  startup_mark("window");

  LoaderRequest request;
  request.context = options_.loader_context;
  request.assets_root = options_.web_root;
  request.vad_file = options_.paths.resources_dir / "a0.dat";
  request.factory = options_.factory;
  // Only a weak handle crosses to the loader thread, so the thread never keeps the App alive.
  std::weak_ptr<App*> alive = alive_;
  // The loader may outlive the App and the loop: it posts through a handle that knows when they are gone.
  request.post = [post = loop_.poster(), alive](std::unique_ptr<LoaderResult>& result) {
    // The result moves into a shared holder that the posted callable copies; if the post fails it
    // is moved back into the caller's reference, so the loader still owns it.
    auto shared = std::make_shared<std::unique_ptr<LoaderResult>>(std::move(result));
    const bool posted = post([alive, shared] {
      // A result for an App that is gone is freed here, unread.
      if (const auto app = alive.lock()) (*app)->on_loader_result(std::move(*shared));
    });
    if (!posted) result = std::move(*shared);
    return posted;
  };
  // A transport failure quits with code 0 on the UI thread, and does nothing if the App is gone by
  // then.
  request.transport_failed = [post = loop_.poster(), alive] {
    post([alive] {
      if (const auto app = alive.lock()) (*app)->quit(0);
    });
  };
  startup_mark("loader-start");
  // The thread holds its own copy of the shared flag, so the store after loader_thread still hits
  // live memory when the App has gone and the thread was detached.
  loader_ = std::thread([request = std::move(request), finished = loader_finished_]() mutable {
    loader_thread(std::move(request));
    finished->store(true);
  });

  // The page view starts while the loader still runs; on_loader_result later gives it the origin
  // and navigates if the view is ready by then.
  start_webview();

  if (automation_) {
    // The parent id must read as a positive number; a returned id of 0 means no watch was set and
    // is logged as a parent that is not running.
    if (const auto parent = env_number("PIMLET_AUTOMATION_PARENT_PID"); parent && *parent > 0) {
      parent_watch_ = loop_.watch_process_end(static_cast<long>(*parent), [this] {
        parent_watch_ = 0;
        quit(0);
      });
      if (parent_watch_ == 0) std::fprintf(stderr, "Native preview: automation parent %.0f is not running\n", *parent);
    }
    // 300 s when the variable is missing or unreadable; zero or a negative value turns the timeout
    // off. E.g. 2.5 gives a 2500 ms timer, and exit code 6 sets a timeout apart from other exits.
    const double seconds = env_number("PIMLET_AUTOMATION_TIMEOUT").value_or(300.0);
    if (seconds > 0) {
      timeout_timer_ = loop_.add_timeout(static_cast<std::uint32_t>(std::min(seconds * 1000.0, max_timer_ms)), [this] {
        timeout_timer_ = 0;
        std::fprintf(stderr, "Native preview: automation timeout\n");
        quit(6);
      });
    }
  }
  tell_unapplied_update();
}

App::~App() {
  // alive_ goes first so any call already posted finds no App; then every loop registration is
  // cancelled before the members its callback uses are destroyed.
  alive_.reset();
  loop_.cancel(parent_watch_);
  loop_.cancel(timeout_timer_);
  loop_.cancel(hand_over_watch_);
  for (const std::uint32_t id : signal_watches_) loop_.cancel(id);
  loop_.cancel(moved_timer_);
  if (loader_.joinable()) {
    // Still assembling: the start-up worker ends the process in this case.
    if (loader_running()) {
      loader_.detach();
    } else {
      // A finished loader is joined here, so a std::thread destructor never meets a joinable
      // thread.
      loader_.join();
    }
  }
  // The host and the web view go first and the window last, since frame_ and watch_ were built on
  // *window_.
  host_.reset();
  webview_.reset();
  hand_over_.reset();
  tray_.reset();
  watch_.reset();
  frame_.reset();
  window_.reset();
}

void App::create_window() {
  platform::JarWindow::Handlers handlers;
  // Closing only hides: quitting is the menu's, a signal's or the automation's.
  handlers.close = [this] { hide_jar(); };
  handlers.state = [this](bool minimised, bool maximised) { on_window_state(minimised, maximised); };
  // Activation is stored in app_active_, which tell_page_visibility joins with the window's own
  // active flag to report "focused".
  handlers.active = [this](bool active) {
    app_active_ = active;
    if (watch_) watch_->post();
    tell_page_visibility(active ? "focus" : "blur");
  };
  handlers.configured = [this] { on_window_configured(); };
  // In automation mode the window must never take the focus from whatever drives the test.
  window_ = std::make_unique<platform::JarWindow>("Pimlet", window_width, window_height, window_background,
                                                  !automation_, std::move(handlers));
  // Needs window_ set, since the frame and the watch are built on it.
  create_frame_watch_and_tray();
}

void App::on_window_state(bool minimised, bool maximised) {
  // Each flag is acted on only when it changes; the watch is posted in every case. A maximise
  // change reaches the page's caption bar through push_bar_state.
  if (maximised != maximised_) {
    maximised_ = maximised;
    push_bar_state();
  }
  if (minimised != minimised_) {
    std::fprintf(stderr, "Native preview: the window %s (iconic=%d, the WebView2 is now %s)\n",
                 minimised ? "became minimised" : "was restored", minimised ? 1 : 0, minimised ? "hidden" : "shown");
    // Stored before the sync and the tell, since both read minimised_.
    minimised_ = minimised;
    sync_webview_visibility();
    tell_page_visibility(minimised ? "minimize" : "restore");
  }
  if (watch_) watch_->post();
}

void App::apply_always_on_top() {
  if (window_) window_->set_keep_above(prefs_.always_on_top());
}

// True from thread start until the worker sets the flag; a thread never started or already joined
// counts as not running.
bool App::loader_running() const { return loader_.joinable() && !loader_finished_->load(); }

fs::path App::url_file() const { return instance_files(options_.paths).url; }

// Quits on a later turn of the loop rather than inside the current handler, and not at all if the
// App is gone by then.
void App::post_quit(int code) {
  std::weak_ptr<App*> alive = alive_;
  loop_.post([alive, code] {
    if (const auto app = alive.lock()) (*app)->quit(code);
  });
}

void App::on_loader_result(std::unique_ptr<LoaderResult> result) {
  loader_done_ = true;
  // The loader posts before it sets its flag, so this join waits only for the thread's last steps.
  if (loader_.joinable()) loader_.join();
  if (quitting_) return;  // the result, and a host in it, is freed here
  startup_mark("bound");
  // A declined start quits quietly with code 0.
  if (result->declined) {
    post_quit(0);
    return;
  }
  // No host means failure: automation exits with 5; otherwise a dialog shows the error before
  // quitting with 0.
  if (!result->host) {
    std::fprintf(stderr, "Native preview: %s\n", result->error.c_str());
    if (automation_) {
      post_quit(5);
      return;
    }
    show_message("Pimlet could not wake", result->error, {{button_quit_alone, "Quit"}}, true);
    post_quit(0);
    return;
  }
  host_ = std::move(result->host);
  origin_ = "http://" + host_->transport->host_text();
  voice_url_ = "ws://" + host_->transport->host_text() + "/ws/pimlet?token=" + host_->transport->session_token();
  if (webview_) {
    webview_->set_origin(origin_);
    // A view that has no web view yet gets only the origin here.
    if (webview_->has_webview()) {
      webview_->run("window.__pimletHost&&window.__pimletHost.binding(false)");
      inject_and_navigate();
    }
  }
  // The token is a secret: the log names the page only; the file (private to the user) carries it.
  // The file is written before the line, so whoever waits for the line finds the file.
  const std::string address = origin_ + options_.preview_page + "#token=" + host_->transport->session_token();
  const platform::AtomicWrite written = platform::write_file_atomically(url_file(), address);
  // A failed write is logged, and the serving line below is still printed.
  if (written.failed_at != platform::AtomicWrite::Step::done) {
    std::fprintf(stderr, "Native preview: cannot write %s (error %d)\n", url_file().string().c_str(), written.error);
  }
  // Headless this page without the token cannot talk: the line says where the whole address is.
  std::fprintf(stderr, "Native preview: serving %s%s (%s)\n", origin_.c_str(), options_.preview_page.c_str(),
               url_file_note(url_file()).c_str());
  show_jar();
}

void App::send(const std::string& script) {
  // run_script, when set, takes precedence over the web view; with neither, the script is dropped.
  if (run_script) {
    run_script(script);
  } else if (webview_) {
    webview_->run(script);
  }
}

void App::on_menu_command(int command) {
  switch (command) {
    case 1:
      // Commands 1 and 2 toggle the value the menu shows: the run's override in automation mode,
      // the stored preference otherwise.
      set_microphone_enabled(!(automation_ ? automation_microphone_ : prefs_.microphone_enabled()));
      break;
    case 2:
      set_audio_muted(!(automation_ ? automation_muted_ : prefs_.audio_muted()));
      break;
    case 3:
      show_jar();
      break;
    case 4:
      // Counts the reload, turns the microphone state off and reloads the view.
      ++counters_.reloads;
      microphone_off();
      if (webview_) webview_->reload();
      break;
    case 5:
      send("window.__beginAgain && window.__beginAgain()");
      break;
    case 6:
    case 7:
    case 8:
      // Commands 6, 7 and 8 store low, medium and high, then push the choice to the page.
      prefs_.set_quality(command == 6 ? "low" : command == 7 ? "medium" : "high");
      prefs_.save();
      push_quality();
      break;
    case 9:
      prefs_.set_flag("alwaysOnTop", !prefs_.always_on_top());
      prefs_.save();
      apply_always_on_top();
      break;
    case 10:
      ++counters_.about;
      // No about address is built in: nothing to open.
      if (automation_) std::fprintf(stderr, "Native preview: automation: About (not opened)\n");
      break;
    case 11:
      check_for_updates();
      break;
    case 12:
      post_quit(0);
      break;
    default:
      break;
  }
  // Every command, known or not, ends by republishing the menu so its checks match the new state.
  show_tray_menu();
}

void App::set_microphone_enabled(bool enabled) {
  if (automation_) {
    automation_microphone_ = enabled;
  } else {
    prefs_.set_flag("microphoneEnabled", enabled);
    prefs_.save();
  }
  push_microphone_setting();
  show_tray_menu();
}

void App::set_audio_muted(bool muted) {
  if (automation_) {
    automation_muted_ = muted;
  } else {
    prefs_.set_flag("audioMuted", muted);
    prefs_.save();
  }
  push_audio_muted();
  show_tray_menu();
}

void App::push_microphone_setting() {
  const bool enabled = !automation_ && prefs_.microphone_enabled();
  send(std::string("window.__client?.setMicrophoneEnabled(") + (enabled ? "true" : "false") + ")");
}

void App::push_audio_muted() {
  const bool muted = automation_ || prefs_.audio_muted();
  send(std::string("window.__setAudioMuted?.(") + (muted ? "true" : "false") + ")");
}

void App::push_quality() { send("window.__setQuality && window.__setQuality('" + prefs_.quality() + "')"); }

void App::push_bar_state() {
  // Sends only when bar differs from the last state sent; bar_sent_valid_ makes the first call
  // always send. hot and pressed go as numbers, -1 by default.
  bar.maximized = maximised_;
  if (bar_sent_valid_ && bar == bar_sent_) return;
  ++counters_.bar_sends;
  bar_sent_ = bar;
  bar_sent_valid_ = true;
  send(std::string("window.__pimletHost&&window.__pimletHost.bar({shown:") + (bar.shown ? "true" : "false") +
       ",hot:" + std::to_string(bar.hot) + ",pressed:" + std::to_string(bar.pressed) +
       ",maximized:" + (bar.maximized ? "true" : "false") + "})");
}

void App::set_microphone_state(std::string state) {
  microphone_.state = std::move(state);
  // Clearing hearing here keeps activity() from reporting 2 on a stale flag.
  if (microphone_.state != "on") microphone_.hearing = false;
  refresh_tray();
}

void App::refresh_tray() {
  const std::string tip = tray_tooltip();
  // Index 0 while hud_muted_ is set, else activity(); e.g. state "on" with hearing gives 2.
  // Nothing is updated when both the index and the tip are unchanged.
  const int index = hud_muted_ ? 0 : microphone_.activity();
  if (index == tray_index_ && tip == tray_tip_) return;
  const bool label_changed = tip != tray_tip_;
  tray_index_ = index;
  tray_tip_ = tip;
  // The cached index and tip are kept even with no tray; create_frame_watch_and_tray resets them
  // to -1 and empty so its first refresh always publishes.
  if (!tray_) return;
  tray_->update(index, tip);
  // The published menu's first line is the microphone's label.
  if (label_changed) show_tray_menu();
}

void App::microphone_off() {
  hud_muted_ = false;
  set_microphone_state("off");
}

std::string App::tray_tooltip() const { return "Pimlet \u00b7 " + microphone_.label(); }

void App::save_frame() {
  // Automation runs never store geometry.
  if (automation_ || !frame_) return;
  const FrameRecord frame = frame_->current_frame();
  const nlohmann::ordered_json record = {{"x", frame.x},           {"y", frame.y},     {"width", frame.width},
                                         {"height", frame.height}, {"dpi", frame.dpi}, {"maximized", frame.maximized}};
  const auto it = prefs_.document.find("jarWindowFrame");
  // Marks the preferences dirty only when the record differs from the stored one; save() is still
  // called every time.
  if (it == prefs_.document.end() || *it != record) {
    prefs_.document["jarWindowFrame"] = record;
    prefs_.dirty = true;
  }
  prefs_.save();
}

void App::show_jar() {
  if (quitting_) return;
  // Shown again on the desktop the user is on, not on the one it was left on.
  if (window_ && watch_ && watch_->cloaked && window_->visible()) window_->hide();
  // After the first show the frame is placed again with no stored frame; the first show uses the
  // placement made in create_frame_watch_and_tray.
  if (frame_ && !first_show_) frame_->place(false, std::nullopt);
  // maximize_on_show is honoured on the first show only, then cleared.
  const bool maximize = first_show_ && frame_ && frame_->maximize_on_show;
  if (maximize) frame_->maximize_on_show = false;
  first_show_ = false;
  shown_ = true;
  if (window_) {
    // In automation mode the window is shown without taking focus, as it was created.
    window_->show(!automation_);
    if (maximize) window_->set_maximised(true);
  }
  sync_webview_visibility();
  tell_page_visibility("native");
  if (watch_) watch_->post();
}

void App::hide_jar() {
  // The geometry is saved while the window is still shown.
  save_frame();
  shown_ = false;
  if (window_) window_->hide();
  sync_webview_visibility();
  tell_page_visibility("native");
  if (watch_) watch_->post();
}

void App::toggle_jar() {
  // Shown and in front hides; a window behind others or minimised comes forward instead.
  const bool in_front =
      window_ ? window_->visible() && !minimised_ && !(watch_ && watch_->cloaked) && window_->active() : shown_;
  if (in_front) {
    hide_jar();
  } else {
    show_jar();
  }
}

void App::open_game(const std::string& path) {
  ++counters_.open_game;
  // Does nothing until a host and an origin exist and there is a way to run scripts.
  if ((!webview_ && !run_script) || origin_.empty() || !host_) return;
  const std::string page = origin_ + path;
  // The game page trades a one-time ticket in its address for the server's run cookie, which its
  // socket and picture requests carry from then on. Every local user can read the browser's command
  // line, so the browser is started on a page of the user's own that sends it on with the ticket; the
  // page goes once the ticket is traded or spent otherwise. The ticket is never logged.
  std::weak_ptr<App*> alive = alive_;
  // Runs after the connect script finishes, or at once without a web view, so it finds the App
  // again through the weak handle.
  auto open = [alive, page](long, const std::string&) {
    const auto app = alive.lock();
    if (!app) return;
    App& self = **app;
    if (self.automation_) {
      std::fprintf(stderr, "Native preview: automation: open_game %s (not opened)\n", page.c_str());
      return;
    }
    if (!self.host_) return;
    // Each launch gets a fresh serial as its key in launch_pages_.
    const std::uint64_t id = ++self.launch_serial_;
    auto forget = [alive, id] {
      if (const auto app = alive.lock()) (*app)->launch_pages_.erase(id);
    };
    // On the transport thread when traded or expired there: the page is removed on this one.
    auto post = self.loop_.poster();
    // The spent-or-expired callback only posts forget, so launch_pages_ is changed only on the
    // loop thread.
    const std::string ticket = self.host_->transport->page_ticket([post, forget] { post(forget); });
    try {
      auto launch = std::make_unique<platform::LaunchPage>(page + "?ticket=" + ticket, self.options_.paths.data_dir);
      const std::string file = launch->file_url();
      self.launch_pages_.emplace(id, std::move(launch));
      // When no browser starts, the launch page is dropped at once.
      if (!platform::open_in_browser(file)) {
        std::fprintf(stderr, "Native preview: no web browser could be started for %s\n", page.c_str());
        self.launch_pages_.erase(id);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Native preview: cannot open %s: %s\n", page.c_str(), error.what());
    }
  };
  // The page's voice socket must be up before the game page takes over the conversation.
  if (webview_) {
    webview_->execute("window.__client?.connect().catch(()=>{})", std::move(open));
  } else {
    send("window.__client?.connect().catch(()=>{})");
    open(0, std::string());
  }
}

void App::quit(int code) {
  // Frame saved while the window still exists; the timers are then cancelled so neither fires into
  // a quitting App.
  if (quitting_) return;
  exit_code_ = code;
  std::fprintf(stderr, "Native preview: quitting (%d)\n", code);
  save_frame();
  quitting_ = true;
  loop_.cancel(timeout_timer_);
  timeout_timer_ = 0;
  loop_.cancel(parent_watch_);
  parent_watch_ = 0;
  shown_ = false;
  if (window_) window_->hide();
  // With the tray gone, show_tray_menu and refresh_tray no longer reach it.
  tray_.reset();

  // t0 to t3 time the page flush, the host teardown and the view shutdown separately for the log
  // line.
  const double t0 = now_ms();
  // Without a page view the page flush counts as done.
  bool flushed = true;
  if (webview_) {
    webview_->set_visible(false);
    // The flush waits up to 2000 ms, and only when a web view exists.
    if (webview_->has_webview()) flushed = webview_->flush(2000);
  }
  const double t1 = now_ms();
  host_.reset();
  const double t2 = now_ms();
  const bool browser_exited = webview_ ? webview_->shutdown() : true;
  const double t3 = now_ms();
  prefs_.save();
  std::fprintf(stderr, "Native preview: shutdown: page flush %.1f ms%s, runtime %.1f ms, WebView2 exit %.1f ms%s\n",
               t1 - t0, flushed ? "" : " (timed out)", t2 - t1, t3 - t2,
               browser_exited ? "" : " (did not exit within 3 s)");
  std::error_code ec;
  // Removes the address file with its token; the error code absorbs a missing file.
  fs::remove(url_file(), ec);
  loop_.cancel(moved_timer_);
  moved_timer_ = 0;
  watch_.reset();
  frame_.reset();
  window_.reset();
  // Ends the loop last; the App itself lives on, so the caller can still read exit_code().
  loop_.quit();
}

// The jar window's frame, its visibility watch and the tray icon.

void App::create_frame_watch_and_tray() {
  frame_ = std::make_unique<WindowFrame>(
      *window_, [this] { save_frame(); }, automation_);
  frame_->apply_minimum_size();
  // The first placement uses the stored frame, if any.
  frame_->place(true, prefs_.jar_window_frame());
  watch_ = std::make_unique<VisibilityWatch>(
      *window_, loop_,
      [this] {
        sync_webview_visibility();
        tell_page_visibility("occlusion");
      },
      automation_);
  // In automation mode a tray is made only when PIMLET_AUTOMATION_TRAY reads as a non-zero number.
  const auto tray_wanted = env_number("PIMLET_AUTOMATION_TRAY");
  if (!automation_ || (tray_wanted && *tray_wanted != 0)) {
    fs::path folder = instance_files(options_.paths).lock;
    // The tray's folder is the lock path with "-tray" appended.
    folder += "-tray";
    tray_ = TrayIcon::create(folder, [this](int command) { on_menu_command(command); });
    // create can return null; the App then runs without a tray.
    if (tray_) {
      tray_index_ = -1;
      tray_tip_.clear();
      refresh_tray();
      show_tray_menu();
    }
  }
}

void App::on_window_configured() {
  if (watch_) watch_->post();
  // A drag sends a stream of these; the frame is remembered once it has settled.
  loop_.cancel(moved_timer_);
  // Each event restarts the 400 ms timer, so a drag whose events come less than 400 ms apart ends
  // in one moved() call, 400 ms after the last.
  moved_timer_ = loop_.add_timeout(400, [this] {
    moved_timer_ = 0;
    if (frame_) frame_->moved();
  });
}

void App::sync_webview_visibility() {
  if (!webview_ || !window_) return;
  // Visible only when shown, not minimised and not cloaked; being covered alone does not hide the
  // view.
  webview_->set_visible(window_->visible() && !minimised_ && !(watch_ && watch_->cloaked));
}

void App::tell_page_visibility(const char* source) {
  // Sends the script on every call, counted in syncs; the log line is printed only when the Told
  // values change.
  if (quitting_ || !window_ || !watch_) return;
  const bool window_visible = window_->visible();
  // Occluded when the watch reports hidden, the window is not visible, or it is minimised.
  const bool occluded = watch_->hidden() || !window_visible || minimised_;
  // Hover counts only while visible, and reaches the page only when it changes.
  const bool hovered = !occluded && frame_ && frame_->cursor_over();
  if (hovered != controls_hovered_) {
    controls_hovered_ = hovered;
    send_controls_hovered();
  }
  const bool key = window_->active();
  const bool focused = app_active_ && key;
  const auto word = [](bool flag) { return flag ? "true" : "false"; };
  ++counters_.syncs;
  send(std::string("window.__setVisible && window.__setVisible(") + word(!occluded) + ", {source:'" + source +
       "', windowVisible:" + word(window_visible) + ", miniaturized:" + word(minimised_) +
       ", occluded:" + word(occluded) + ", keyWindow:" + word(key) + ", focused:" + word(focused) + "})");
  // valid is true here, so the first call always differs from the default told_ and logs.
  Told now{true, !occluded, occluded, watch_->covered, watch_->cloaked, key};
  if (now == told_) return;
  told_ = now;
  std::fprintf(stderr,
               "Native preview: page told visible=%d (from %s) occluded=%d covered=%d cloaked=%d key=%d webview=%d\n",
               now.visible ? 1 : 0, source, occluded ? 1 : 0, now.covered ? 1 : 0, now.cloaked ? 1 : 0, key ? 1 : 0,
               webview_ && webview_->visible() ? 1 : 0);
}

void App::show_tray_menu() {
  // Does nothing without a tray or while quitting; the checks come from the automation overrides
  // in automation mode, as the toggles in on_menu_command do.
  if (!tray_ || quitting_) return;
  TrayMenuState state;
  state.label = microphone_.label();
  state.microphone_enabled = automation_ ? automation_microphone_ : prefs_.microphone_enabled();
  state.audio_muted = automation_ ? automation_muted_ : prefs_.audio_muted();
  state.always_on_top = prefs_.always_on_top();
  state.quality = prefs_.quality();
  tray_->set_menu(state);
}

}  // namespace pimlet::win
