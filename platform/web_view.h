#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pimlet::platform {

// A WebKitGTK page view filling a JarWindow. Every handler runs on the UI thread; the view never
// opens a window of its own, shows no context menu and no developer tools.
class WebView {
 public:
  struct Handlers {
    // A navigation of the page (not a new window): true lets it go on.
    std::function<bool(const std::string& uri)> navigation;
    // A load ended; false when it failed.
    std::function<void(bool success)> load_finished;
    // A message the page posted through the private handler, as JSON text.
    std::function<void(const std::string& json)> message;
    // A request for the camera or microphone: true allows it. Other permission requests are denied.
    std::function<bool(bool audio, bool video)> user_media;
    // A window the page asked for: always refused; this only reports it.
    std::function<void()> new_window_denied;
    // The web process ended (crashed, killed or out of memory).
    std::function<void()> process_terminated;
  };

  // The name under which the page reaches the host: the bridge script hides it from the page.
  static constexpr const char* message_handler = "pimletNativeBridge";

  // Views created afterwards offer WebKit's stand-in microphone and camera. Only the test build calls
  // this: WebKit refuses getUserMedia without asking when a machine has no capture device at all, so
  // a test machine without sound hardware could not show how the host answers the request.
  static void use_mock_capture_devices();

  // window: the JarWindow's native window. data_folder holds the page's storage and cache.
  WebView(void* window, const std::filesystem::path& data_folder, std::uint32_t background, Handlers handlers);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  std::string uri() const;
  void load_html(const std::string& html, const std::string& base_uri);
  void load_uri(const std::string& uri);
  void reload();
  // Scripts that run at the start of every later top-level document, before the page's own.
  void set_document_scripts(const std::vector<std::string>& scripts);
  // Runs `script` in the page; done (may be empty) gets whether it ran and its result as JSON.
  void evaluate(const std::string& script, std::function<void(bool ok, const std::string& json)> done);
  void set_muted(bool muted);
  void set_visible(bool visible);
  void focus();
  // Ends the web process, as a crash would.
  void terminate_web_process();

  struct Signals;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs the UI thread's loop until `flag` is set or `timeout_ms` passed; returns the flag.
bool pump_until(const bool& flag, std::uint32_t timeout_ms);

// Opens url (a web address or a page's file) in the user's default web browser, no shell involved;
// false when none could be started. The browser's command line holds the url: never a secret.
bool open_in_browser(const std::string& url);

}  // namespace pimlet::platform
