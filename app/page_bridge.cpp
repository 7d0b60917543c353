// The App's side of the page bridge: the web view's events, the host scripts and the router for the
// messages the jar page posts.

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/visibility_watch.h"
#include "app/host_scripts.h"
#include "app/show_message.h"
#include "app/startup_trace.h"
#include "platform/jar_window.h"
#include "platform/main_loop.h"

namespace pimlet::win {

namespace {

std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

const char* word(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string App::load_host_script(int id) {
  const std::string_view script = embedded_host_script(id);
  if (script.empty()) throw std::runtime_error("A host script is missing from the executable's resources");
  return std::string(script);
}

std::string App::wrap_host_script(const std::string& script, bool binding) const {
  std::string out;
  out.reserve(script.size() + origin_.size() + voice_url_.size() + 200);
  out += script;
  out += "\n(";
  out += json_text(binding ? std::string() : origin_);
  out += ",";
  out += json_text(binding ? std::string() : voice_url_);
  char flags[128];
  std::snprintf(flags, sizeof flags, ",{\"automation\":%s,\"binding\":%s,\"since\":%.0f});", word(automation_),
                word(binding), since_);
  out += flags;
  return out;
}

void App::start_webview() {
  if (!window_) return;
  WebViewHost::Options options;
  options.user_data_folder = options_.paths.webview_dir.empty() ? options_.paths.data_dir / "WebView2"
                                                                : options_.paths.webview_dir;
  options.automation = automation_;
  options.dev_tools = false;
  options.cdp_port = static_cast<int>(env_number("PIMLET_CDP_PORT").value_or(9229));
  const auto cdp = env_number("PIMLET_CDP");
  options.cdp = cdp && *cdp != 0;  // a NaN counts as set

  WebViewHost::Events events;
  events.on_ready = [this] { on_webview_ready(); };
  events.on_failed = [this](long code, const char* stage) {
    if (quitting_) return;
    if (automation_) {
      post_quit(5);
      return;
    }
    char content[256];
    std::snprintf(content, sizeof content,
                  "The web view could not start (%s, 0x%08lX). The WebKitGTK web view may be missing or damaged.",
                  stage, static_cast<unsigned long>(code));
    show_message("Pimlet could not wake", content, {{button_quit_alone, "Quit"}}, true);
    post_quit(0);
  };
  events.on_navigation_starting = [this](bool binding) {
    if (!binding) startup_mark("navigation-start");
    microphone_off();
  };
  events.on_navigation_completed = [this](bool binding, bool success) { on_navigation_completed(binding, success); };
  events.on_process_failed = [this](int kind) {
    ++counters_.process_failures;
    if (kind == 1 || kind == 2) {
      microphone_off();
      if (webview_) webview_->reload();
    } else if (kind == 0) {
      microphone_off();
    }
  };
  events.on_message = [this](const std::string& json) { route_page_message(json); };
  events.on_microphone_permission = [](bool allowed) {
    std::fprintf(stderr, "Native preview: microphone permission %s\n", allowed ? "granted" : "denied");
  };
  webview_ = std::make_unique<WebViewHost>(std::move(options), std::move(events));
  webview_->start(window_->native());
}

void App::on_webview_ready() {
  // The view fills the window and follows its size by itself: no bounds to hand over.
  if (host_) {
    webview_->set_origin(origin_);
    inject_and_navigate();
  } else {
    webview_->show_placeholder();
  }
  if (window_ && window_->active()) webview_->focus();
}

void App::on_navigation_completed(bool binding, bool success) {
  bar_sent_valid_ = false;
  if (!success) return;
  if (binding) {
    if (!host_) send(wrap_host_script(overlay_script_, true));
    push_bar_state();
    return;
  }
  startup_mark("navigation-complete");
  push_bar_state();
  tell_page_visibility("native");
  push_quality();
  send(std::string("window.__setTextInput && window.__setTextInput(") + word(prefs_.text_input()) + ")");
  push_microphone_setting();
  push_audio_muted();
}

void App::inject_and_navigate() {
  if (!webview_) return;
  std::vector<std::string> scripts{wrap_host_script(bridge_script_, false), wrap_host_script(overlay_script_, false)};
  if (automation_) scripts.push_back(wrap_host_script(automation_script_, false));
  webview_->add_scripts_then_navigate(std::move(scripts), origin_ + options_.preview_page);
}

void App::automation_reply(double id, const nlohmann::json& value) {
  // The id as a floating-point number (3 is written 3.0); texts from outside may hold invalid UTF-8.
  send("window.__pimletAutomation?._reply(" + nlohmann::json(id).dump() + "," +
       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")");
}

bool App::is_shown() const {
  if (!window_) return shown_;
  return window_->visible() && !minimised_ && !(watch_ && watch_->hidden());
}

void App::send_controls_hovered() {
  ++counters_.hover_sends;
  send(std::string("window.__setControlsHovered?.(") + word(controls_hovered_) + ")");
}

void App::route_page_message(const std::string& text) {
  ++counters_.messages;
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const auto type_it = message.find("type");
  const std::string type = type_it != message.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  const auto string_member = [&](const char* key) -> std::optional<std::string> {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto strict_bool = [&](const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_boolean() && it->get<bool>();
  };

  if (type == "microphone_permission") {
    if (const auto pending = json_optional_bool(message, "pending")) {
      std::fprintf(stderr, "Native preview: microphone permission %s\n", *pending ? "pending" : "settled");
    }
  } else if (type == "microphone") {
    if (const auto state = string_member("state")) set_microphone_state(*state);
  } else if (type == "microphone_setting") {
    if (const auto enabled = json_optional_bool(message, "enabled")) set_microphone_enabled(*enabled);
  } else if (type == "open_game") {
    const auto game = string_member("game");
    if (game == "cinderlane") {
      open_game("/game/");
    } else if (game == "deskfern") {
      open_game("/game/escape.html");
    }
  } else if (type == "client_ready") {
    startup_mark("client-ready");
    push_microphone_setting();
    send("window.__client?.connect().catch(()=>{})");
  } else if (type == "audio_setting") {
    if (const auto muted = json_optional_bool(message, "muted")) set_audio_muted(*muted);
  } else if (type == "audio_ready") {
    push_audio_muted();
  } else if (type == "controls_ready") {
    controls_hovered_ = is_shown() && window_ && window_->pointer_inside();
    send_controls_hovered();
  } else if (type == "text_input") {
    if (const auto enabled = json_optional_bool(message, "enabled")) {
      prefs_.set_flag("textInput", *enabled);
      prefs_.save();
    }
  } else if (type == "hearing") {
    if (const auto muted = json_optional_bool(message, "muted")) {
      hud_muted_ = *muted;
      microphone_.hearing = false;
      refresh_tray();
    } else if (!hud_muted_ && microphone_.state == "on") {
      if (const auto active = json_optional_bool(message, "active")) {
        microphone_.set_hearing(*active);
        refresh_tray();
      }
    }
  } else if (type == "__host_caption") {
    const auto action = string_member("action");
    if (action == "minimize") {
      if (window_) window_->minimise();
    } else if (action == "maximize") {
      if (window_) window_->set_maximised(!maximised_);
    } else if (action == "close") {
      hide_jar();
    }
  } else if (type == "__host_pointer") {
    page_over_ = strict_bool("over");
    page_top_ = strict_bool("top");
    const bool pointer_inside = window_ && window_->pointer_inside();
    // The page stops seeing the pointer when it moves onto the caption bar's own area: that is
    // not leaving the window, so the bar stays.
    if (page_over_ || !pointer_inside) {
      // A real window keeps the window manager's title bar (the page cannot be a drag region here),
      // so the page's own bar would be a second one: it shows only without a window.
      bar.shown = page_over_ && page_top_ && !window_;
      if (page_over_ != controls_hovered_) {
        controls_hovered_ = page_over_;
        send_controls_hovered();
      }
      push_bar_state();
    }
  } else if (type == "__automation") {
    if (automation_) {
      handle_automation(message);
    } else {
      ++counters_.automation_dropped;
    }
  } else {
    ++counters_.unknown;
  }
}

}  // namespace pimlet::win
