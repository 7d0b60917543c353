#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app_paths.h"
#include "app/host.h"
#include "app/host_context.h"
#include "app/preferences.h"
#include "app/show_message.h"
#include "app/system_probe.h"
#include "app/webview_host.h"

namespace pimlet::platform {
class MainLoop;
class HandOverListener;
class JarWindow;
class LaunchPage;
}  // namespace pimlet::platform

namespace pimlet::win {

struct UpdateCheckArgs;
struct UpdateCheckResult;
struct UpdateInfo;

// The updater's calls that the window's update flow makes; an empty member takes the updater's own.
struct UpdateCalls {
  // Runs the check off the window thread; the check posts exactly one result through args->post.
  // Empty: a detached thread running update_check_thread.
  std::function<void(std::unique_ptr<UpdateCheckArgs> args)> start_check;
  std::function<bool(const std::filesystem::path& install)> folder_is_replaceable;
  std::function<bool(const UpdateInfo& offer, const std::filesystem::path& install,
                     const std::filesystem::path& staged)>
      download;
  std::function<bool(const std::filesystem::path& staged, const std::filesystem::path& install,
                     const std::filesystem::path& work)>
      hand_off;
};

using MessageFunction = std::function<std::int32_t(std::string_view instruction, std::string_view content,
                                                   const std::vector<MessageButton>& buttons, bool error)>;

class WindowFrame;
class VisibilityWatch;
class TrayIcon;

// The microphone state the page reports, for the tray's label and icon.
struct MicrophoneStatus {
  std::string state = "off";
  bool hearing = false;

  std::string label() const;
  // 0 not on, 1 on, 2 on and hearing.
  int activity() const;
  void set_hearing(bool flag) { hearing = flag && state == "on"; }
};
// 2 "active", 1 "idle", anything else "unavailable".
const char* microphone_activity_name(int activity);

// The member as an optional bool: a boolean as it is, a number as non-zero (a NaN counts as true);
// empty for any other type, a missing key or a value that is not an object.
std::optional<bool> json_optional_bool(const nlohmann::json& value, std::string_view key);

// The variable's leading number (C locale) when it has 1 to 31 characters, else empty.
std::optional<double> env_number(const char* name);

// The rendering quality a first run starts at: "medium" on a discrete adapter with at least 15 GiB
// of its own memory or a GeForce RTX of the 3000 to 5000 series, else "low".
std::string choose_quality(const SystemProbe& probe);

// The caption bar as the page draws it.
struct BarState {
  bool shown = false;
  int hot = -1;
  int pressed = -1;
  bool maximized = false;
  bool operator==(const BarState&) const = default;
};

// The jar and everything on the UI thread around it: the host once the loader has built it, the
// preferences, the commands, the automation hooks and the orderly quit. With a display it shows the
// jar window; headless, the page is reached in a browser at the address the loader result logs.
class App {
 public:
  struct Options {
    AppPaths paths;
    HostContext loader_context;  // copied into the loader request unchanged
    std::filesystem::path web_root;
    std::string preview_page = "/face/";
    bool automation = false;  // the process's automation mode, read once at entry
    HostFactory factory;                         // empty: make_host
    std::function<SystemProbe()> quality_probe;  // empty: this machine's adapters
    // The jar window on GTK (started by the caller); the loop must then run on the global context.
    bool windowed = false;
    UpdateCalls update;
    MessageFunction message;  // the dialogs of the commands; empty: show_message
  };

  struct Counters {
    std::uint64_t messages = 0, unknown = 0, automation_requests = 0, automation_dropped = 0, syncs = 0,
                  hover_sends = 0, bar_sends = 0, about = 0, updates = 0, open_game = 0, reloads = 0,
                  process_failures = 0;
  };

  // The host script of resource id (101 bridge, 102 overlay, 103 automation); throws
  // "A host script is missing from the executable's resources" for any other.
  static std::string load_host_script(int id);

  // Starts the loader and the automation hooks on `loop`, which must outlive the App.
  App(Options options, platform::MainLoop& loop);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The menu's commands 1 to 12; others do nothing.
  void on_menu_command(int command);
  void push_microphone_setting();
  void push_audio_muted();
  // In automation mode the setting is an override for this run; otherwise it is the stored preference.
  void set_microphone_enabled(bool enabled);
  void set_audio_muted(bool muted);
  void push_quality();
  void push_bar_state();
  void set_microphone_state(std::string state);
  void refresh_tray();
  void microphone_off();
  std::string tray_tooltip() const;
  void save_frame();
  void show_jar();
  void hide_jar();
  void toggle_jar();
  void apply_always_on_top();
  void open_game(const std::string& path);
  // The orderly shut-down; a second call does nothing.
  void quit(int exit_code);

  // "Check for Updates…": starts one background check; its answer comes back to on_update_result.
  void check_for_updates();
  void on_update_result(std::unique_ptr<UpdateCheckResult> result);
  bool update_checking() const { return update_checking_; }

  // One request of the automation driver (automation mode only); every request gets one reply.
  void handle_automation(const nlohmann::json& request);
  // A snapshot of the jar for the driver; every object's members in byte order of their names.
  nlohmann::json automation_state() const;

  // The page bridge: the web view in the jar window, the host scripts and the page's messages.
  void start_webview();
  std::string wrap_host_script(const std::string& script, bool binding) const;
  void inject_and_navigate();
  void route_page_message(const std::string& text);
  void automation_reply(double id, const nlohmann::json& value);
  // The jar is on screen: shown and not minimised.
  bool is_shown() const;
  // The window's geometry, visibility and tray (each null without a window; the tray also where no
  // panel shows status-notifier items, and in automation mode unless "PIMLET_AUTOMATION_TRAY" asks).
  WindowFrame* frame() const { return frame_.get(); }
  VisibilityWatch* visibility_watch() const { return watch_.get(); }
  TrayIcon* tray() const { return tray_.get(); }
  void sync_webview_visibility();
  // Tells the page whether the jar can be seen ("window.__setVisible"); source names the cause.
  void tell_page_visibility(const char* source);
  // Publishes the tray menu with the current label and checks.
  void show_tray_menu();
  WebViewHost* webview() const { return webview_.get(); }
  double since() const { return since_; }
  bool controls_hovered() const { return controls_hovered_; }
  const MicrophoneStatus& microphone() const { return microphone_; }

  // WM_APP+1: the loader's result, on the UI thread.
  void on_loader_result(std::unique_ptr<LoaderResult> result);
  // The loader thread has not finished (the host is still being assembled).
  bool loader_running() const;

  int exit_code() const { return exit_code_; }
  bool quitting() const { return quitting_; }
  bool shown() const { return shown_; }
  const std::string& origin() const { return origin_; }
  const Counters& counters() const { return counters_; }
  // The jar window; null headless.
  platform::JarWindow* window() const { return window_.get(); }
  Preferences& prefs() { return prefs_; }
  // lock file + ".url": the page address with the voice token, for a browser.
  std::filesystem::path url_file() const;

  // Where host-to-page scripts go; empty while there is no page view (nothing is sent then).
  std::function<void(const std::string& script)> run_script;
  BarState bar;

 private:
  void send(const std::string& script);
  std::int32_t message(std::string_view instruction, std::string_view content,
                       const std::vector<MessageButton>& buttons, bool error);
  void post_quit(int exit_code);
  // Tells, once, why the last update's swap did not happen.
  void tell_unapplied_update();
  void create_window();
  void on_window_state(bool minimised, bool maximised);
  void on_webview_ready();
  void on_navigation_completed(bool binding, bool success);
  void send_controls_hovered();
  void create_frame_watch_and_tray();
  void on_window_configured();

  Options options_;
  platform::MainLoop& loop_;
  bool automation_;
  Preferences prefs_;
  std::unique_ptr<Host> host_;
  std::thread loader_;
  std::shared_ptr<std::atomic<bool>> loader_finished_ = std::make_shared<std::atomic<bool>>(false);
  bool loader_done_ = false;
  std::string origin_;
  std::string voice_url_;
  MicrophoneStatus microphone_;
  bool hud_muted_ = false;
  bool automation_microphone_ = false;
  bool automation_muted_ = true;
  BarState bar_sent_;
  bool bar_sent_valid_ = false;
  bool shown_ = false;
  bool first_show_ = true;
  std::unique_ptr<platform::JarWindow> window_;
  std::unique_ptr<WebViewHost> webview_;
  std::unique_ptr<WindowFrame> frame_;
  std::unique_ptr<VisibilityWatch> watch_;
  std::unique_ptr<TrayIcon> tray_;
  std::uint32_t moved_timer_ = 0;
  // What the page was last told, for the log line on changes.
  struct Told {
    bool valid = false, visible = false, occluded = false, covered = false, cloaked = false, key = false;
    bool operator==(const Told&) const = default;
  } told_;
  std::string bridge_script_, overlay_script_, automation_script_;
  double since_ = 0;  // construction, in milliseconds since 1970
  bool page_over_ = false, page_top_ = false, controls_hovered_ = false;
  bool minimised_ = false;
  bool maximised_ = false;
  bool app_active_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  bool update_checking_ = false;
  int tray_index_ = -1;
  std::string tray_tip_;
  Counters counters_;
  std::unique_ptr<platform::HandOverListener> hand_over_;
  std::uint32_t timeout_timer_ = 0;
  std::uint32_t parent_watch_ = 0;
  std::uint32_t signal_watches_[2] = {0, 0};
  std::uint32_t hand_over_watch_ = 0;
  // The pages that send a browser on to a game with its ticket, each until the ticket is spent.
  std::map<std::uint64_t, std::unique_ptr<platform::LaunchPage>> launch_pages_;
  std::uint64_t launch_serial_ = 0;
  // Posted calls check it, so a result that arrives after the App is gone is freed unread.
  std::shared_ptr<App*> alive_;
};

}  // namespace pimlet::win
