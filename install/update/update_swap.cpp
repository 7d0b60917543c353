#include "install/update/update_swap.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "install/update/update_staging.h"
#include "platform/atomic_file.h"
#include "platform/detached_script.h"
#include "platform/download_file.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;

// Runs once the program has ended and the waiting process has put the staged folder in place (or
// said why it did not), so the install folder is whole wherever this script stops. Folders arrive
// as arguments and are only ever expanded inside double quotes. A swap that did not happen leaves
// its reason for the next start to tell.
constexpr const char* kSwapScript = R"SCRIPT(#!/bin/sh
# Finishes putting a staged Pimlet folder in place of the installed one.
OUTCOME=$1
STAGED=$2
INSTALL=$3
ASIDE=$4
OLD="$INSTALL.old"
DIR="$(dirname -- "$0")"
LOG="$DIR/apply-update.log"
fail() {
  echo "$1" >>"$LOG"
  echo "$1" >"$DIR/not-applied"
  echo "starting the app again, unchanged" >>"$LOG"
  "$2/pimlet" >/dev/null 2>&1 &
  exit 1
}
case "$OUTCOME" in
  swapped) AWAY="$STAGED" ;;
  moved) AWAY="$ASIDE" ;;
  not-startable) fail "the new version cannot be started; the installed app stays" "$INSTALL" ;;
  not-moved) fail "could not move the installed app aside; it stays" "$INSTALL" ;;
  put-back) fail "could not move the new version in; the installed app was put back" "$INSTALL" ;;
  stranded) fail "could not move the new version in, nor the installed app back from $ASIDE" "$ASIDE" ;;
  *) fail "could not move the new version in; the installed app stays" "$INSTALL" ;;
esac
echo "swapped" >>"$LOG"
# Exchanged, the old version sits where the staged one was: aside under the old name, unless
# something that is not an old Pimlet folder is in the way.
if [ "$OUTCOME" = swapped ]; then
  if [ -f "$OLD/pimlet-install-marker" ] && [ ! -L "$OLD" ]; then rm -rf -- "$OLD"; fi
  if [ ! -e "$OLD" ] && [ ! -L "$OLD" ] && mv -T -- "$STAGED" "$OLD" 2>/dev/null; then AWAY="$OLD"; fi
fi
"$INSTALL/pimlet" >/dev/null 2>&1 &
if [ -f "$AWAY/pimlet-install-marker" ] && [ ! -L "$AWAY" ]; then rm -rf -- "$AWAY"; fi
exit 0
)SCRIPT";

// What the script leaves for the next start when the swap did not happen.
constexpr const char* kNotAppliedNote = "not-applied";

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? std::string(value) : fallback;
}

// The user's and the system's own folders: an installation must never be one of them itself.
std::vector<fs::path> known_folders() {
  std::vector<fs::path> folders{"/",    "/usr", "/usr/bin", "/usr/sbin", "/usr/local", "/usr/local/bin", "/opt",
                                "/etc", "/var", "/bin",     "/sbin",     "/home",      "/root",          "/tmp"};
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || *home_env != '/') return folders;
  const fs::path home = home_env;
  folders.push_back(home);
  for (const char* name : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "Templates", "Public"}) {
    folders.push_back(home / name);
  }
  folders.push_back(env_or("XDG_DATA_HOME", (home / ".local" / "share").string()));
  folders.push_back(env_or("XDG_CONFIG_HOME", (home / ".config").string()));
  folders.push_back(env_or("XDG_CACHE_HOME", (home / ".cache").string()));
  folders.push_back(env_or("XDG_STATE_HOME", (home / ".local" / "state").string()));
  folders.push_back(home / ".local");
  folders.push_back(home / ".local" / "bin");
  // The user's own names for the user folders, as the desktop keeps them.
  std::ifstream dirs(fs::path(env_or("XDG_CONFIG_HOME", (home / ".config").string())) / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (!line.starts_with("XDG_") || open == std::string::npos || close <= open) continue;
    std::string value = line.substr(open + 1, close - open - 1);
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    if (value.starts_with("/")) folders.push_back(value);
  }
  return folders;
}

// The executable the swap starts from the install folder.
constexpr const char* kProgramName = "pimlet";

int held_script_pipe = -1;

std::string trimmed(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_pimlet_folder(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(folder, error)) &&
         fs::is_regular_file(fs::symlink_status(folder / kInstallMarker, error));
}

// Where the renames put the installed folder: the old name, cleared of an old Pimlet folder, or
// the first free name after it; what is not Pimlet's is never touched.
fs::path aside_folder(const fs::path& install) {
  const std::string base = install.string() + ".old";
  std::error_code error;
  if (is_pimlet_folder(base)) fs::remove_all(base, error);
  for (int i = 1;; ++i) {
    const fs::path candidate = i == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(i));
    if (!fs::exists(fs::symlink_status(candidate, error)) || i == 100) return candidate;
  }
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) { return trimmed(a) == trimmed(b); }

bool app_folder_is_replaceable(const fs::path& install) {
  const fs::path folder = install.lexically_normal();
  if (folder.empty() || !folder.is_absolute()) return false;
  if (same_folder(folder, folder.root_path())) return false;
  for (const fs::path& known : known_folders()) {
    if (same_folder(folder, known.lexically_normal())) return false;
  }
  // Only a folder the build marked as an installation is renamed away: anything else may hold the
  // user's own files.
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(folder / kInstallMarker, error));
}

std::optional<std::string> take_unapplied_update(const fs::path& work) {
  const fs::path note = work / kNotAppliedNote;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(note, error))) return std::nullopt;
  std::ifstream in(note, std::ios::binary);
  std::string reason;
  std::getline(in, reason);
  in.close();
  // Told once: a note that stays would be told at every start.
  if (!fs::remove(note, error) || error) {
    std::fprintf(stderr, "[update] %s could not be removed: %s\n", note.string().c_str(), error.message().c_str());
  }
  return reason;
}

bool hand_off_update_swap(const fs::path& staged, const fs::path& install, const fs::path& work,
                          const platform::SwapFaults& faults) {
  // A new version that could not start would leave nothing to run: it is not swapped in.
  if (!platform::is_startable_program((staged / kProgramName).c_str())) {
    std::fprintf(stderr, "[update] the new version cannot be started; keeping this one\n");
    return false;
  }
  std::error_code ignored;
  fs::create_directories(work, ignored);
  // A reason left by an earlier swap is not this one's.
  fs::remove(work / kNotAppliedNote, ignored);
  const fs::path script = work / "apply-update.sh";
  if (platform::write_file_atomically(script, kSwapScript).failed_at != platform::AtomicWrite::Step::done) return false;
  {
    std::ofstream log(work / "apply-update.log", std::ios::trunc);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    log << "[" << stamp << "] waiting for the program to end, then \"" << staged.string() << "\" becomes \""
        << install.string() << "\"\n";
  }
  const int keep = platform::start_detached_swap(script, {staged, install, aside_folder(install)},
                                                 staged / kProgramName, work, faults);
  if (keep < 0) return false;
  // The write end stays open until this process ends; that end is the swap's signal to go on.
  held_script_pipe = keep;
  std::fputs("[update] swap handed off; quitting so the folders can be renamed\n", stderr);
  return true;
}

}  // namespace pimlet::win
