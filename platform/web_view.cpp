/*
 * Wraps a WebKitGTK web view in a WebView whose heap-held State is the user data of every signal
 * handler, so WebKit events reach the caller's Handlers as plain C++ calls. The constructor builds
 * a private web context with its own storage folders and a proxy that lets only loopback through,
 * connects the script message channel and the view's signals, and adds the view to the given
 * window. The destructor undoes this, disconnecting handlers before the view is destroyed. Script
 * evaluations finish asynchronously and check a shared alive flag, so a result that arrives after
 * the view is gone is dropped. pump_until and open_in_browser are free helpers that run the GLib
 * main loop and hand a URL to the desktop's browser.
 */
#include "platform/web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace pimlet::platform {

namespace {

// Only views constructed after this is set get the mock capture setting; it is atomic, so the
// store and each constructor's load need no lock.
std::atomic<bool> mock_capture_devices{false};

}  // namespace

void WebView::use_mock_capture_devices() { mock_capture_devices.store(true); }

// Heap-allocated so its address stays fixed as the user data that every handler was connected
// with.
struct WebView::State {
  Handlers handlers;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebContext* context = nullptr;
  // Signal handlers get this record; pending evaluations hold a weak hold on it through `alive`.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// Each static function is a GObject signal callback whose last argument is the State; where a
// handler is unset, the callback applies its own default.
struct WebView::Signals {
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* state = static_cast<State*>(data);
    // Response decisions, which settle how a reply is shown or downloaded, are left to WebKit's
    // default by returning FALSE.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // New-window requests are always ignored and only reported; returning TRUE tells WebKit that
    // the decision was made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      if (state->handlers.new_window_denied) state->handlers.new_window_denied();
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request == nullptr ? nullptr : webkit_uri_request_get_uri(request);
    // With no navigation handler every navigation is allowed; a request without a URI is offered
    // to the handler as an empty string.
    const bool allowed = !state->handlers.navigation || state->handlers.navigation(uri == nullptr ? "" : uri);
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // Returning no widget refuses the new view; the attempt is still reported through the same
  // handler as refused new-window navigations.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->handlers.new_window_denied) state->handlers.new_window_denied();
    return nullptr;
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Only the finished stage is reported; the started, redirected and committed events are
    // ignored.
    if (event == WEBKIT_LOAD_FINISHED && state->handlers.load_finished) state->handlers.load_finished(true);
  }
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* state = static_cast<State*>(data);
    // A navigation this view refused ends as a cancelled load: that is not the page failing.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return FALSE;
    }
    // Any other error is reported as a failed load.
    if (state->handlers.load_finished) state->handlers.load_finished(false);
    return FALSE;  // WebKit's own error page still shows
  }
  static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<State*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The posted value is serialised with no indentation; a value that yields no JSON, or yields
    // empty text, reaches no handler.
    char* json = value == nullptr ? nullptr : jsc_value_to_json(value, 0);
    if (json != nullptr) {
      const std::string text(json);
      g_free(json);
      if (!text.empty() && state->handlers.message) state->handlers.message(text);
    }
  }
  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* state = static_cast<State*>(data);
    bool allowed = false;
    // Only camera and microphone requests reach the handler; every other kind of request, and any
    // media request while no handler is set, is denied. Returning TRUE marks the request as
    // answered.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      const bool audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE;
      const bool video = webkit_user_media_permission_is_for_video_device(media) != FALSE;
      allowed = state->handlers.user_media && state->handlers.user_media(audio, video);
    }
    if (allowed) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no menu
  }
  // Every termination reason is reported the same way; the view is not reloaded here.
  static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->handlers.process_terminated) state->handlers.process_terminated();
  }
};

WebView::WebView(void* window, const std::filesystem::path& data_folder, std::uint32_t background, Handlers handlers)
    : state_(std::make_unique<State>()) {
  state_->handlers = std::move(handlers);
  const std::string data = data_folder.string();
  // The cache goes in a subfolder of data_folder named cache, beside the page's storage.
  const std::string cache = (data_folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // Only loopback goes direct: anything else the page reaches for meets a proxy that is not there.
  // libsoup, unlike Chromium, proxies loopback too unless told not to.
  const char* direct[] = {"127.0.0.0/8", "localhost", "::1", nullptr};
  // Every request to a destination outside the bypass list above is sent to this proxy address.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", direct);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  state_->context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so this one is dropped.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(state_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_favicon_database_directory(state_->context, nullptr);

  state_->content = webkit_user_content_manager_new();
  // The signal is connected with the handler name as its detail, so only messages posted under
  // that name reach Signals::message.
  g_signal_connect(state_->content, (std::string("script-message-received::") + message_handler).c_str(),
                   G_CALLBACK(Signals::message), state_.get());
  webkit_user_content_manager_register_script_message_handler(state_->content, message_handler);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-media-stream", TRUE, "enable-mediasource", TRUE, "enable-webaudio", TRUE,
               "media-playback-requires-user-gesture", FALSE, "enable-developer-extras", FALSE,
               "enable-write-console-messages-to-stdout", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // Applied only when use_mock_capture_devices ran before this view was built.
  if (mock_capture_devices.load()) g_object_set(settings, "enable-mock-capture-devices", TRUE, nullptr);

  state_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->context,
                                              "user-content-manager", state_->content, "settings", settings,
                                              nullptr));
  g_object_unref(settings);
  // The new view is a floating GtkWidget reference; sinking it gives State a reference of its own,
  // which keeps the object alive through gtk_widget_destroy until the destructor's unref.
  g_object_ref_sink(state_->view);
  // Only the low 24 bits are used as 0xRRGGBB and the colour is always opaque; e.g. 0xFF203040
  // gives red 32/255, green 48/255, blue 64/255 and alpha 1.0.
  const GdkRGBA colour{((background >> 16) & 0xFF) / 255.0, ((background >> 8) & 0xFF) / 255.0,
                       (background & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(state_->view, &colour);
  g_signal_connect(state_->view, "decide-policy", G_CALLBACK(Signals::decide_policy), state_.get());
  g_signal_connect(state_->view, "create", G_CALLBACK(Signals::create), state_.get());
  g_signal_connect(state_->view, "load-changed", G_CALLBACK(Signals::load_changed), state_.get());
  g_signal_connect(state_->view, "load-failed", G_CALLBACK(Signals::load_failed), state_.get());
  g_signal_connect(state_->view, "permission-request", G_CALLBACK(Signals::permission), state_.get());
  g_signal_connect(state_->view, "context-menu", G_CALLBACK(Signals::context_menu), state_.get());
  g_signal_connect(state_->view, "web-process-terminated", G_CALLBACK(Signals::terminated), state_.get());

  // window must be a GtkContainer; the view becomes its child.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state_->view));
  gtk_widget_show(GTK_WIDGET(state_->view));
}

WebView::~WebView() {
  *state_->alive = false;
  g_signal_handlers_disconnect_by_data(state_->view, state_.get());
  g_signal_handlers_disconnect_by_data(state_->content, state_.get());
  webkit_user_content_manager_unregister_script_message_handler(state_->content, message_handler);
  gtk_widget_destroy(GTK_WIDGET(state_->view));
  g_object_unref(state_->view);
  g_object_unref(state_->content);
  g_object_unref(state_->context);
}

// When WebKit reports no URI, the result is an empty string.
std::string WebView::uri() const {
  const char* uri = webkit_web_view_get_uri(state_->view);
  return uri == nullptr ? std::string() : std::string(uri);
}

void WebView::load_html(const std::string& html, const std::string& base_uri) {
  webkit_web_view_load_html(state_->view, html.c_str(), base_uri.c_str());
}

void WebView::load_uri(const std::string& uri) { webkit_web_view_load_uri(state_->view, uri.c_str()); }

void WebView::reload() { webkit_web_view_reload(state_->view); }

void WebView::set_document_scripts(const std::vector<std::string>& scripts) {
  // Replaces rather than adds: earlier scripts are removed first. Each script is injected into the
  // top frame only, at document start, with no allow or block lists, and applies from the next
  // document loaded.
  webkit_user_content_manager_remove_all_scripts(state_->content);
  for (const std::string& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(state_->content, script);
    // The manager keeps its own reference, so this one is released.
    webkit_user_script_unref(script);
  }
}

namespace {

// Record owned by one pending call: evaluate creates it and evaluated frees it.
struct Evaluation {
  std::weak_ptr<bool> alive;
  std::function<void(bool, const std::string&)> done;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership back, so the record is freed on every path out of this function.
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string json;
  // A value that yields no JSON leaves json empty; ok depends only on whether the call reported an
  // error.
  if (value != nullptr) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
    g_object_unref(value);
  }
  const bool ok = error == nullptr;
  if (error != nullptr) g_error_free(error);
  // done runs only while the WebView still exists: the lock fails once State is freed, and *alive
  // is false from the start of the destructor.
  const auto alive = evaluation->alive.lock();
  if (alive && *alive && evaluation->done) evaluation->done(ok, json);
}

}  // namespace

void WebView::evaluate(const std::string& script, std::function<void(bool ok, const std::string& json)> done) {
  // The record, holding a weak reference to alive and the moved callback, is handed to evaluated
  // as user data.
  auto* evaluation = new Evaluation{state_->alive, std::move(done)};
  webkit_web_view_evaluate_javascript(state_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, evaluated, evaluation);
}

void WebView::set_muted(bool muted) { webkit_web_view_set_is_muted(state_->view, muted ? TRUE : FALSE); }

void WebView::set_visible(bool visible) { gtk_widget_set_visible(GTK_WIDGET(state_->view), visible ? TRUE : FALSE); }

void WebView::focus() { gtk_widget_grab_focus(GTK_WIDGET(state_->view)); }

void WebView::terminate_web_process() { webkit_web_view_terminate_web_process(state_->view); }

namespace {

// Only wakes the loop; returning G_SOURCE_REMOVE makes the timer fire once.
gboolean wake(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

bool pump_until(const bool& flag, std::uint32_t timeout_ms) {
  // A timeout of 0 returns the flag at once without running the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  GMainContext* context = g_main_context_default();
  while (!flag) {
    // Recomputed each pass, so the timer covers only the time left; e.g. with 250 ms left the
    // timer is set for 250 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A timer bounds the blocking iteration; it wakes the context when nothing else does.
    const guint timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(left.count()), wake, nullptr, nullptr);
    // Blocks until some source is ready, dispatches it and returns; the flag is checked again
    // afterwards because a dispatched handler may have set it.
    g_main_context_iteration(context, TRUE);
    // If another source woke the loop first, the timer is still pending and is removed here so
    // timers do not pile up; a timer that fired has already removed itself and is not found.
    if (GSource* source = g_main_context_find_source_by_id(context, timer)) g_source_destroy(source);
  }
  return flag;
}

bool open_in_browser(const std::string& url) {
  GError* error = nullptr;
  bool launched = false;
  // The web browser, for a page's file too: the handler of HTML files may be an editor.
  if (GAppInfo* browser = g_app_info_get_default_for_uri_scheme("http")) {
    // A one-element list built on the stack, naming the url as the only URI for the http handler.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    launched = g_app_info_launch_uris(browser, &uris, nullptr, &error);
    g_object_unref(browser);
  } else {
    // With no http handler registered, falls back to the default handler for the URL's own scheme.
    launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  }
  // The error text is discarded; only whether the launch succeeded is returned.
  if (error != nullptr) g_error_free(error);
  return launched;
}

}  // namespace pimlet::platform
