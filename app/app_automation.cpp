// The automation interface: a test driver's requests through the jar page, and the snapshot of the
// jar it reads back.

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/startup_trace.h"
#include "app/visibility_watch.h"
#include "app/window_frame.h"
#include "install/update/update_check.h"
#include "platform/jar_window.h"
#include "transport/loopback_transport.h"
#include "transport/transport_stats.h"

namespace pimlet::win {

namespace {

// Searched in this order; quitting has its own action.
constexpr struct {
  // `item` is compared with the request's "item" by std::string equality, so a match must be
  // exact, case included; `command` is what on_menu_command receives.
  const char* item;
  int command;
} automation_menu[] = {
    {"microphone", 1},  {"mute", 2},           {"show", 3},           {"reload", 4},
    {"begin_again", 5}, {"quality:low", 6},    {"quality:medium", 7}, {"quality:high", 8},
    {"always_on_top", 9}, {"about", 10},       {"updates", 11},
};

// Returns the member's text, or "" when the key is absent or holds a number, null, array or
// object, so callers can compare without checking the type.
std::string text_member(const nlohmann::json& request, const char* key) {
  const auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The digits after the last ":", 0 when none follow.
int origin_port(const std::string& origin) {
  const std::size_t colon = origin.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  // Stops at the first non-digit, so "…:8123/path" still gives 8123.
  for (std::size_t i = colon + 1; i < origin.size() && origin[i] >= '0' && origin[i] <= '9'; ++i) {
    if (port > 100'000'000) break;  // no port is this long; stop before the value overflows
    port = port * 10 + (origin[i] - '0');
  }
  return port;
}

}  // namespace

// Counts every request, then sends exactly one reply echoing the request's id. An absent or
// non-numeric id is sent back as -1.
void App::handle_automation(const nlohmann::json& request) {
  ++counters_.automation_requests;
  const auto id_it = request.find("id");
  const double id = id_it != request.end() && id_it->is_number() ? id_it->get<double>() : -1.0;
  const std::string action = text_member(request, "action");
  // Builds a fresh {"ok": true} on each call.
  const auto ok = [] { return nlohmann::json{{"ok", true}}; };

  if (action == "ping") {
    // Steady-clock nanoseconds divided by 1e6 give milliseconds with a fraction; for example,
    // 2,500,000 ns reads 2.5. The epoch is unspecified, so only differences between pings mean
    // anything.
    const double now =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count()) /
        1'000'000.0;
    automation_reply(id, {{"ok", true}, {"now", now}});
  } else if (action == "state") {
    automation_reply(id, automation_state());
  } else if (action == "menu") {
    // A missing or non-string item becomes "", which matches no entry and falls to the error
    // reply.
    const std::string item = text_member(request, "item");
    for (const auto& entry : automation_menu) {
      if (item == entry.item) {
        // The reply goes first: a command such as reload may take the page (and its promise) away.
        automation_reply(id, ok());
        on_menu_command(entry.command);
        return;
      }
    }
    automation_reply(id, {{"error", "unknown menu item: " + item}});
  } else if (action == "paw") {
    toggle_jar();
    // Reports visibility after the toggle: from the window when there is one, else from shown_.
    automation_reply(id, {{"ok", true}, {"visible", window_ ? window_->visible() : shown_}});
  } else if (action == "hide") {
    hide_jar();
    automation_reply(id, ok());
  } else if (action == "minimize") {
    std::fprintf(stderr, "Native preview: a page message asked to minimise\n");
    if (window_) window_->minimise();
    automation_reply(id, ok());
  } else if (action == "restore") {
    if (window_) {
      window_->show(false);
      // shown_ changes only when a window exists; without one, the reply is still ok.
      shown_ = true;
    }
    automation_reply(id, ok());
  } else if (action == "compact") {
    if (frame_) frame_->toggle_compact();
    // Without a frame, the reply carries a default-constructed FrameRecord's size.
    const FrameRecord now = frame_ ? frame_->current_frame() : FrameRecord{};
    automation_reply(id, {{"ok", true}, {"width", now.width}, {"height", now.height},
                          {"dpi", static_cast<unsigned>(now.dpi)}});
  } else if (action == "quit") {
    // The reply is queued before post_quit asks the loop to end.
    automation_reply(id, ok());
    post_quit(0);
  } else {
    // An absent action arrives here as "", giving "unknown action: ".
    automation_reply(id, {{"error", "unknown action: " + action}});
  }
}

// Built afresh for each "state" request. Most sections keep their keys when their source object is
// absent, falling back to false, zero or a default record. Only the transport keys are left out
// entirely.
nlohmann::json App::automation_state() const {
  using nlohmann::json;
  // nlohmann's objects keep their members sorted by name, byte by byte: the order the driver gets.
  json state = json::object();

  const bool visible = window_ ? window_->visible() : shown_;
  const bool minimized = window_ && window_->minimised();
  const FrameRecord frame = frame_ ? frame_->current_frame() : FrameRecord{};
  // Reads false without a visibility watch, so webviewVisible then rests on visible and minimized
  // alone.
  const bool cloaked = watch_ && watch_->cloaked;
  // webviewVisible is true only when visible, not minimized and not cloaked; an occluded or
  // covered window still counts as visible here.
  state["window"] = {
      {"x", frame.x},
      {"y", frame.y},
      {"width", frame.width},
      {"height", frame.height},
      {"dpi", static_cast<unsigned>(frame.dpi)},
      {"maximized", frame.maximized},
      {"visible", visible},
      {"minimized", minimized},
      {"cloaked", cloaked},
      {"occluded", watch_ ? watch_->hidden() : false},
      {"covered", watch_ && watch_->covered},
      {"showing", is_shown()},
      {"foreground", window_ ? window_->active() : false},
      {"topmost", window_ ? prefs_.always_on_top() : false},
      // Linux has no tool-window style: the jar is always a normal window with a taskbar entry.
      {"toolWindow", false},
      {"webviewVisible", visible && !minimized && !cloaked},
  };
  state["prefs"] = {
      {"alwaysOnTop", prefs_.always_on_top()}, {"audioMuted", prefs_.audio_muted()},
      {"microphoneEnabled", prefs_.microphone_enabled()}, {"quality", prefs_.quality()},
      {"textInput", prefs_.text_input()},
  };
  // Reported apart from prefs because they are separate members (automation_microphone_,
  // automation_muted_), not the stored preferences.
  state["automationOverrides"] = {{"microphoneEnabled", automation_microphone_}, {"audioMuted", automation_muted_}};
  // indicator reads "unavailable" whenever hud_muted_ is set, whatever the microphone's activity;
  // tray and trayAdded both come from whether tray_ is set.
  state["microphone"] = {
      {"state", microphone_.state},
      {"hearing", microphone_.hearing},
      {"label", microphone_.label()},
      {"hudMuted", hud_muted_},
      {"indicator", hud_muted_ ? "unavailable" : microphone_activity_name(microphone_.activity())},
      {"tooltip", tray_tooltip()},
      {"tray", tray_ != nullptr},
      // The tray is only made once its status-notifier item is published.
      {"trayAdded", tray_ != nullptr},
  };
  state["hover"] = {
      {"pageOver", page_over_},
      {"pageTop", page_top_},
      {"controlsHovered", controls_hovered_},
      {"bar", {{"shown", bar.shown}, {"hot", bar.hot}, {"pressed", bar.pressed}, {"maximized", bar.maximized}}},
  };
  json startup = json::array();
  // Marks keep the order startup_marks returns, each as a stage name and its ms.
  for (const StartupMark& mark : startup_marks()) startup.push_back({{"stage", mark.name}, {"ms", mark.ms}});
  state["startup"] = std::move(startup);

  // joinable is false once stop_host has joined the thread, so after a stop the transport, origin
  // and port keys disappear from the snapshot.
  if (host_ && host_->transport && host_->transport_thread.joinable()) {
    // A copy of counters the transport thread keeps moving: it may be mid-update.
    state["transport"] = json::parse(transport_stats_json(host_->transport->stats()));
    state["origin"] = origin_;
    state["preferredPort"] = host_->transport->preferred_port();
    // Taken from the origin text, not from the transport; 0 when the origin has no port.
    state["port"] = origin_port(origin_);
  }

  // Without a webview, every bridge counter from the view reads zero, while the App's own counters
  // still report.
  const WebViewHost::Counters view = webview_ ? webview_->counters() : WebViewHost::Counters{};
  state["bridge"] = {
      {"received", view.received},
      {"accepted", view.accepted},
      {"droppedOrigin", view.dropped_origin},
      {"executes", view.executes},
      {"navigations", view.navigations},
      {"navigationsCancelled", view.navigations_cancelled},
      {"newWindowsDenied", view.new_windows_denied},
      {"favicons", view.favicons},
      {"externalDenied", view.external_denied},
      {"permissionsAllowed", view.permissions_allowed},
      {"permissionsDenied", view.permissions_denied},
      {"environments", view.environments},
      {"environmentMs", webview_ ? webview_->environment_ms() : 0.0},
      {"controllerMs", webview_ ? webview_->controller_ms() : 0.0},
      {"messages", counters_.messages},
      {"unknown", counters_.unknown},
      {"automationRequests", counters_.automation_requests},
      {"automationDropped", counters_.automation_dropped},
      {"syncs", counters_.syncs},
      {"hoverSends", counters_.hover_sends},
      {"barSends", counters_.bar_sends},
      {"about", counters_.about},
      {"updates", counters_.updates},
      {"openGame", counters_.open_game},
      {"reloads", counters_.reloads},
      {"processFailures", counters_.process_failures},
  };
  // Without a watch, every occlusion figure reads zero.
  const VisibilityWatch::Counters watched = watch_ ? watch_->counters : VisibilityWatch::Counters{};
  state["occlusion"] = {{"recomputes", watched.recomputes},
                        {"posts", watched.posts},
                        {"events", watched.events},
                        {"changes", watched.changes},
                        {"lastUs", watch_ ? watch_->last_us : 0.0},
                        {"maxUs", watch_ ? watch_->max_us : 0.0},
                        {"lastWalked", watch_ ? watch_->last_walked() : 0}};
  state["version"] = kAppVersion;
  state["build"] = kAppBuild;
  state["page"] = options_.preview_page;
  return state;
}

}  // namespace pimlet::win
