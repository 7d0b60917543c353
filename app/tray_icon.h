#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray_indicator.h"

namespace pimlet::win {

using TrayMenuItem = platform::TrayMenuEntry;

inline constexpr const char* app_version = "0.1.33";

// What the menu shows: the microphone's label and the settings its checks follow.
struct TrayMenuState {
  std::string label;
  bool microphone_enabled = true;
  bool audio_muted = false;
  bool always_on_top = false;
  std::string quality;  // empty counts as "medium"
  std::string version = app_version;
};

// The 13 items: the grayed status line, the checks, "Show Pimlet" … "Quit Pimlet", with the
// radio items of "Rendering". Labels are shown as they are (no mnemonics), so "&" stays one "&".
std::vector<TrayMenuItem> tray_menu_items(const TrayMenuState& state);
// 0 (nothing) and 1 (the status line) give 0; 2 to 13 give id − 1; anything else 0.
int menu_command(int id);

// The jar's tray icon as a status-notifier item: the paw in three colours as PNG files in the
// runtime folder, and the menu. A status-notifier item has no left click and no tooltip, and its
// menu is published all the time, so the menu is rebuilt on every change of what it shows.
class TrayIcon {
 public:
  // Nothing where no status-notifier host runs (no panel shows such items) or nothing can be drawn.
  static std::unique_ptr<TrayIcon> create(const std::filesystem::path& icon_folder,
                                          std::function<void(int command)> on_menu_command);
  ~TrayIcon();

  // Icon 0, 1 or 2; the tip is kept for whoever asks (the panel shows none).
  void update(int icon_index, const std::string& tip);
  void set_menu(const TrayMenuState& state);
  int icon_index() const { return icon_index_; }
  const std::string& tip() const { return tip_; }

 private:
  TrayIcon(std::filesystem::path folder, std::unique_ptr<platform::TrayIndicator> indicator);

  std::filesystem::path folder_;
  std::unique_ptr<platform::TrayIndicator> indicator_;
  int icon_index_ = 0;
  std::string tip_;
};

// The three paw PNG files ("pimlet-paw-0.png" …) at size pixels; false when one cannot be written.
bool write_paw_icons(const std::filesystem::path& folder, int size, bool light_theme);

}  // namespace pimlet::win
