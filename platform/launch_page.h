#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pimlet::platform {

// The page's text: it sends the browser straight on to `url` (a script that replaces the history
// entry, and a refresh for a browser without scripts), loads nothing else and sends no referrer.
// The address is escaped for the attribute and for the script string.
std::string launch_page_html(std::string_view url);

// A one-use page in a folder of the user's alone that sends a browser on to an address carrying a
// secret: the browser is started on this page's file, so the secret never stands in a command line,
// which every local user can read for as long as the browser runs.
//
// The folder is ".pimlet-launch" (mode 0700) in the user's download folder when one is set up and
// lies below the home folder's top level: a browser confined as a snap reads the home folder but
// not its hidden folders, nor the runtime folder or /tmp, and a Flatpak browser is given the
// download folder (and any file it is started on, through the document portal). Without one, the
// runtime folder's "pimlet-launch", else `fallback`'s "launch".
class LaunchPage {
 public:
  // Writes the page (mode 0600) under a new random name; throws std::runtime_error "Cannot write the
  // launch page" when no folder takes it.
  LaunchPage(std::string_view url, const std::filesystem::path& fallback);
  // Removes the file, and the folder when nothing else is left in it.
  ~LaunchPage();
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // The file's "file://" address.
  std::string file_url() const;

 private:
  std::filesystem::path file_;
};

}  // namespace pimlet::platform
