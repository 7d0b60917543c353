#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::platform {
class WebView;
}

namespace pimlet::win {

// A URI is on the origin when it is the origin itself or continues it with "/", "?" or "#"; an
// empty origin lets nothing in.
bool on_origin(std::string_view origin, std::string_view uri);
// Page messages need a document of the origin: the origin followed by "/" and a path.
bool message_source_ok(std::string_view origin, std::string_view source);

// The placeholder document shown until the loopback server is up.
inline constexpr const char* placeholder_html = "<!doctype html><html style=background:#080505><body></body></html>";

// The page view of the jar and the policy around it: only the loopback origin of the system's own
// server may load, post messages or get the microphone; no window opens; everything is counted.
class WebViewHost {
 public:
  struct Options {
    std::filesystem::path user_data_folder;
    bool automation = false;
    bool dev_tools = false;  // never set by the App
    int cdp_port = 9229;     // read for parity; no debugging port is opened
    bool cdp = false;
  };
  struct Events {
    std::function<void()> on_ready;
    std::function<void(long code, const char* stage)> on_failed;
    std::function<void(bool binding)> on_navigation_starting;
    std::function<void(bool binding, bool success)> on_navigation_completed;
    std::function<void(int kind)> on_process_failed;
    std::function<void(const std::string& json)> on_message;
    std::function<void(bool allowed)> on_microphone_permission;
  };
  struct Counters {
    std::uint64_t received = 0, accepted = 0, dropped_origin = 0, executes = 0, navigations = 0,
                  navigations_cancelled = 0, new_windows_denied = 0, external_denied = 0, permissions_allowed = 0,
                  permissions_denied = 0, environments = 0, favicons = 0;
  };

  WebViewHost(Options options, Events events);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Creates the page view in window (the JarWindow's native window) and reports on_ready, or
  // on_failed with the stage "controller". Without start the host is the policy alone (tests).
  void start(void* window);
  void set_origin(std::string origin) { origin_ = std::move(origin); }
  const std::string& origin() const { return origin_; }
  void show_placeholder();
  void add_scripts_then_navigate(std::vector<std::string> scripts, const std::string& url);
  // done gets 0 and the result as JSON once the script ran, else an error code and "".
  void execute(const std::string& script, std::function<void(long code, const std::string& json)> done);
  void run(const std::string& script);
  // True once every script sent before it has run; false when timeout_ms passed first.
  bool flush(std::uint32_t timeout_ms);
  // Closes the view; there is no browser process to wait for, so it always reports an exit.
  bool shutdown();
  void set_visible(bool visible);
  void focus();
  void reload();
  // Ends the page's web process, as a crash would (the automation's and the tests' handle on it).
  void kill_web_process();

  bool has_webview() const { return view_ != nullptr; }
  bool visible() const { return visible_; }
  const Counters& counters() const { return counters_; }
  double environment_ms() const { return environment_ms_; }
  double controller_ms() const { return controller_ms_; }

  // The policy decisions, also reached by the view's handlers.
  bool decide_navigation(const std::string& uri);
  void navigation_finished(bool success);
  void receive_message(const std::string& source, const std::string& json);
  bool decide_user_media(const std::string& uri, bool audio, bool video);

 private:
  Options options_;
  Events events_;
  std::string origin_;
  std::unique_ptr<platform::WebView> view_;
  bool binding_ = false;            // the placeholder was asked for and has not started
  bool binding_navigation_ = false;  // the placeholder's load is in flight
  bool closing_ = false;
  bool visible_ = true;
  bool muted_ = false;
  Counters counters_;
  double environment_ms_ = 0, controller_ms_ = 0;
};

}  // namespace pimlet::win
