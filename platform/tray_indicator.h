#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pimlet::platform {

// One menu item: a plain item, a check or radio item, a separator, or a submenu (children).
struct TrayMenuEntry {
  int id = 0;
  std::string text;
  bool separator = false;
  bool sensitive = true;
  bool check = false;
  bool radio = false;
  bool active = false;
  std::vector<TrayMenuEntry> children;
};

// A status-notifier host (a panel that shows such items) has registered with the session's watcher.
bool status_notifier_host_running();

// Writes top-down 0xAARRGGBB pixels (not premultiplied) of a size × size picture as a PNG file.
bool write_png(const std::filesystem::path& file, const std::vector<std::uint32_t>& pixels, int size);

// A status-notifier item (libayatana-appindicator) with icons named after PNG files in one folder.
// `chosen` gets the id of an item the user picked, after the menu's own handling has finished.
class TrayIndicator {
 public:
  TrayIndicator(const std::string& id, const std::filesystem::path& icon_folder, const std::string& icon,
                std::function<void(int id)> chosen);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  void set_icon(const std::string& icon);
  // Replaces the published menu.
  void set_menu(const std::vector<TrayMenuEntry>& entries);

  struct Signals;

 private:
  void* indicator_ = nullptr;
  void* menu_ = nullptr;
  std::function<void(int)> chosen_;
  std::shared_ptr<TrayIndicator*> alive_;
};

}  // namespace pimlet::platform
