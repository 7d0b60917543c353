/*
 * Builds the tray indicator's menu and paw icons. tray_menu_items turns a TrayMenuState into a
 * fixed item list whose ids 2 to 13 menu_command shifts down by one into commands.
 * TrayIcon::create checks for a status-notifier host, writes three paw PNGs into the icon folder
 * and starts a platform indicator showing the first one. update switches among those files by
 * index, set_menu rebuilds the whole menu from the state, and the destructor removes the files.
 */
#include "app/tray_icon.h"

#include <cstdio>
#include <system_error>

#include "app/paw_icon.h"

namespace pimlet::win {

namespace {

constexpr int icon_pixels = 64;

TrayMenuItem item(int id, std::string text) {
  TrayMenuItem entry;
  entry.id = id;
  entry.text = std::move(text);
  return entry;
}

TrayMenuItem check(int id, std::string text, bool checked) {
  TrayMenuItem entry = item(id, std::move(text));
  entry.check = true;
  entry.active = checked;
  return entry;
}

TrayMenuItem separator() {
  TrayMenuItem entry;
  entry.separator = true;
  return entry;
}

std::string icon_name(int index) { return "pimlet-paw-" + std::to_string(index); }

}  // namespace

std::vector<TrayMenuItem> tray_menu_items(const TrayMenuState& state) {
  std::vector<TrayMenuItem> items;
  TrayMenuItem status = item(1, state.label);
  status.sensitive = false;
  items.push_back(std::move(status));
  items.push_back(check(2, "Enable Microphone", state.microphone_enabled));
  items.push_back(check(3, "Mute All Sound", state.audio_muted));
  items.push_back(separator());
  items.push_back(item(4, "Show Pimlet"));
  items.push_back(item(5, "Reload the jar"));
  items.push_back(item(6, "Begin again (a new summoning)"));
  // An empty quality checks Medium; any text other than the three names leaves no radio item
  // checked.
  const std::string quality = state.quality.empty() ? "medium" : state.quality;
  TrayMenuItem rendering = item(0, "Rendering");
  const char* names[] = {"low", "medium", "high"};
  const char* texts[] = {"Low", "Medium", "High"};
  for (int i = 0; i < 3; ++i) {
    TrayMenuItem choice = check(7 + i, texts[i], quality == names[i]);
    choice.radio = true;
    rendering.children.push_back(std::move(choice));
  }
  items.push_back(std::move(rendering));
  items.push_back(separator());
  items.push_back(check(10, "Always on Top", state.always_on_top));
  items.push_back(separator());
  items.push_back(item(11, "About Pimlet (V: " + (state.version.empty() ? std::string("?") : state.version) + ")"));
  items.push_back(item(12, "Check for Updates\u2026"));
  items.push_back(item(13, "Quit Pimlet"));
  return items;
}

// Example: Quit Pimlet (13) becomes command 12 and the radio item High (9) becomes 8; the status
// line (1), Rendering (0) and unlisted ids give 0.
int menu_command(int id) { return id >= 2 && id <= 13 ? id - 1 : 0; }

bool write_paw_icons(const std::filesystem::path& folder, int size, bool light_theme) {
  std::error_code ec;
  // A failure to create the folder is not checked here; it shows up as a failed PNG write.
  std::filesystem::create_directories(folder, ec);
  for (int index = 0; index < 3; ++index) {
    const std::vector<std::uint32_t> pixels = draw_paw(size, paw_colour(index, light_theme));
    if (pixels.empty()) return false;
    if (!platform::write_png(folder / (icon_name(index) + ".png"), pixels, size)) return false;
  }
  return true;
}

std::unique_ptr<TrayIcon> TrayIcon::create(const std::filesystem::path& icon_folder,
                                           std::function<void(int command)> on_menu_command) {
  if (!platform::status_notifier_host_running()) {
    std::fprintf(stderr, "Native preview: no tray: no status-notifier host is running\n");
    return nullptr;
  }
  // Panels of either brightness: the white paw of a dark one is the common case.
  if (!write_paw_icons(icon_folder, icon_pixels, false)) {
    std::fprintf(stderr, "Native preview: no tray: the paw icons cannot be written to %s\n",
                 icon_folder.string().c_str());
    return nullptr;
  }
  // The indicator starts on icon 0; its callback converts raw menu ids into commands before
  // calling on_menu_command.
  auto indicator = std::make_unique<platform::TrayIndicator>(
      "pimlet", icon_folder, icon_name(0),
      [on_menu_command = std::move(on_menu_command)](int id) { on_menu_command(menu_command(id)); });
  return std::unique_ptr<TrayIcon>(new TrayIcon(icon_folder, std::move(indicator)));
}

TrayIcon::TrayIcon(std::filesystem::path folder, std::unique_ptr<platform::TrayIndicator> indicator)
    : folder_(std::move(folder)), indicator_(std::move(indicator)) {}

TrayIcon::~TrayIcon() {
  // The indicator is torn down before its three icon files are removed; removal errors are
  // ignored.
  indicator_.reset();
  std::error_code ec;
  for (int index = 0; index < 3; ++index) std::filesystem::remove(folder_ / (icon_name(index) + ".png"), ec);
}

void TrayIcon::update(int icon_index, const std::string& tip) {
  tip_ = tip;
  // The tip is always stored, but the icon is sent to the indicator again only when its index
  // changes.
  if (icon_index == icon_index_) return;
  icon_index_ = icon_index;
  indicator_->set_icon(icon_name(icon_index));
}

void TrayIcon::set_menu(const TrayMenuState& state) { indicator_->set_menu(tray_menu_items(state)); }

}  // namespace pimlet::win
