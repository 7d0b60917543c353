#include "app/webview_host.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "app/startup_trace.h"
#include "platform/web_view.h"

namespace pimlet::win {

namespace {

constexpr std::uint32_t page_background = 0x080505;
// The error a script gets when there is no page to run it in (the platform's invalid-state code).
constexpr long no_page_code = static_cast<long>(0x8007139F);

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool on_origin(std::string_view origin, std::string_view uri) {
  if (origin.empty() || uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool message_source_ok(std::string_view origin, std::string_view source) {
  return !origin.empty() && source.size() > origin.size() && source.substr(0, origin.size()) == origin &&
         source[origin.size()] == '/';
}

WebViewHost::WebViewHost(Options options, Events events) : options_(std::move(options)), events_(std::move(events)) {}

WebViewHost::~WebViewHost() = default;

void WebViewHost::start(void* window) {
  ++counters_.environments;
  const double t0 = now_ms();
  platform::WebView::Handlers handlers;
  handlers.navigation = [this](const std::string& uri) { return decide_navigation(uri); };
  handlers.load_finished = [this](bool success) { navigation_finished(success); };
  // WebKit's message signal names no sender: the document that sent it is the view's current one.
  handlers.message = [this](const std::string& json) { receive_message(view_ ? view_->uri() : std::string(), json); };
  handlers.user_media = [this](bool audio, bool video) {
    return decide_user_media(view_ ? view_->uri() : std::string(), audio, video);
  };
  handlers.new_window_denied = [this] { ++counters_.new_windows_denied; };
  handlers.process_terminated = [this] {
    // Only the web process can end here: there is no browser process of ours to lose.
    std::fprintf(stderr, "Native preview: WebView2 process failed (kind %d)\n", 1);
    if (closing_) return;
    if (events_.on_process_failed) events_.on_process_failed(1);
  };
  try {
    view_ = std::make_unique<platform::WebView>(window, options_.user_data_folder, page_background,
                                                std::move(handlers));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Native preview: WebView2 controller failed (%s)\n", e.what());
    if (events_.on_failed) events_.on_failed(-1, "controller");
    return;
  }
  environment_ms_ = now_ms() - t0;
  startup_mark("webview-environment");
  controller_ms_ = environment_ms_;
  if (options_.automation || muted_) {
    muted_ = true;
    view_->set_muted(true);
  }
  view_->set_visible(visible_);
  startup_mark("webview-controller");
  if (events_.on_ready) events_.on_ready();
}

bool WebViewHost::decide_navigation(const std::string& uri) {
  bool placeholder = false;
  if (binding_ && (uri.rfind("about:blank", 0) == 0 || uri.rfind("data:", 0) == 0)) {
    binding_ = false;
    binding_navigation_ = true;
    placeholder = true;
  } else if (!on_origin(origin_, uri)) {
    ++counters_.navigations_cancelled;
    return false;
  } else {
    // A page navigation overtakes a placeholder still loading.
    binding_navigation_ = false;
  }
  ++counters_.navigations;
  if (events_.on_navigation_starting) events_.on_navigation_starting(placeholder);
  return true;
}

void WebViewHost::navigation_finished(bool success) {
  const bool binding = binding_navigation_;
  binding_navigation_ = false;
  if (events_.on_navigation_completed) events_.on_navigation_completed(binding, success);
}

void WebViewHost::receive_message(const std::string& source, const std::string& json) {
  ++counters_.received;
  if (!message_source_ok(origin_, source)) {
    ++counters_.dropped_origin;
    return;
  }
  if (json.empty()) return;
  ++counters_.accepted;
  if (events_.on_message) events_.on_message(json);
}

bool WebViewHost::decide_user_media(const std::string& uri, bool audio, bool video) {
  // WebKit does not say which frame asks; only the origin loads here, so any frame is our page.
  const bool allowed = audio && !video && on_origin(origin_, uri) && !options_.automation;
  ++(allowed ? counters_.permissions_allowed : counters_.permissions_denied);
  // A request that includes the microphone is a microphone request, and its answer is reported.
  if (audio && events_.on_microphone_permission) events_.on_microphone_permission(allowed);
  return allowed;
}

void WebViewHost::show_placeholder() {
  // Armed even without a view: the one placeholder navigation it allows cannot happen there.
  binding_ = true;
  if (view_) view_->load_html(placeholder_html, "about:blank");
}

void WebViewHost::add_scripts_then_navigate(std::vector<std::string> scripts, const std::string& url) {
  if (!view_) return;
  // WebKit takes document scripts at once; nothing to wait for before navigating.
  view_->set_document_scripts(scripts);
  startup_mark("webview-scripts");
  view_->load_uri(url);
}

void WebViewHost::execute(const std::string& script, std::function<void(long code, const std::string& json)> done) {
  if (!view_) {
    if (done) done(no_page_code, std::string());
    return;
  }
  ++counters_.executes;
  view_->evaluate(script, [done = std::move(done)](bool ok, const std::string& json) {
    if (done) done(ok ? 0 : -1, ok ? json : std::string());
  });
}

void WebViewHost::run(const std::string& script) {
  if (!view_) return;
  ++counters_.executes;
  view_->evaluate(script, nullptr);
}

bool WebViewHost::flush(std::uint32_t timeout_ms) {
  if (!view_) return true;
  // Scripts run in order: once "0" has run, everything sent before it has.
  auto done = std::make_shared<bool>(false);
  ++counters_.executes;
  view_->evaluate("0", [done](bool, const std::string&) { *done = true; });
  return platform::pump_until(*done, timeout_ms);
}

bool WebViewHost::shutdown() {
  closing_ = true;
  view_.reset();
  return true;
}

void WebViewHost::set_visible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  if (view_) view_->set_visible(visible);
}

void WebViewHost::focus() {
  if (view_) view_->focus();
}

void WebViewHost::reload() {
  if (view_) view_->reload();
}

void WebViewHost::kill_web_process() {
  if (view_) view_->terminate_web_process();
}

}  // namespace pimlet::win
