/*
 * Builds a page that redirects a browser to an address and writes it as a private file the browser
 * can be started on. launch_page_html escapes the address twice: once for the refresh attribute
 * and once for the script string. The constructor tries up to three folders in order. write_page
 * puts the page in the first folder that private_folder can make or open as a 0700 folder owned by
 * the user. The destructor removes the file, and its folder when that is then empty.
 */
#include "platform/launch_page.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/folders.h"
#include "platform/random.h"

namespace pimlet::platform {

namespace fs = std::filesystem;

namespace {

// Escapes the five characters that could end a quoted attribute value or start markup; every other
// byte, UTF-8 included, is copied unchanged.
std::string attribute_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A string literal's contents that cannot end the literal or the script element.
std::string script_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

fs::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty or relative values all count as unset and give an empty path.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// XDG_DOWNLOAD_DIR as the user-dirs file sets it: "$HOME/…" or an absolute path, in double quotes
// with backslash escapes.
fs::path download_dir(const fs::path& home) {
  fs::path config = absolute_env("XDG_CONFIG_HOME");
  if (config.empty()) config = home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
  for (std::string line; std::getline(in, line);) {
    const std::size_t start = line.find_first_not_of(" \t");
    // Only the first XDG_DOWNLOAD_DIR line (leading blanks allowed) decides the result; later ones
    // are never read.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + key.size(); i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      // A backslash takes the next character literally, so \" adds a quote without closing the
      // value; a backslash at the very end is kept as itself.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (!closed) return {};
    if (value == "$HOME" || value.starts_with("$HOME/"))
      return (home / value.substr(std::min<std::size_t>(6, value.size()))).lexically_normal();
    if (value.starts_with('/')) return fs::path(value).lexically_normal();
    return {};
  }
  return {};
}

// The download folder when a confined browser can read inside it: a folder of ours, written by
// nobody else, strictly inside the home folder.
fs::path browser_readable_base() {
  const fs::path home = absolute_env("HOME");
  if (home.empty()) return {};
  fs::path downloads = download_dir(home);
  if (downloads.empty()) return {};
  const fs::path relative = downloads.lexically_relative(home.lexically_normal());
  // With home /home/u, /home/u/Downloads gives "Downloads" and passes. The home folder itself
  // (empty or ".") and anything outside it (leading "..") are refused.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return {};
  struct stat info {};
  // The folder must exist as a directory, belong to the calling user, and be writable by neither
  // group nor others.
  if (::stat(downloads.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 022) != 0) {
    return {};
  }
  return downloads;
}

// Opens `folder` after making it if needed: a real folder (no link), ours, 0700. -1 when it is not.
int private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  // O_NOFOLLOW makes the open fail when a symbolic link stands in the folder's place.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  // mkdir's mode is reduced by the umask, and an existing folder may have other bits, so any mode
  // other than exactly 0700 is reset; if the reset fails, the folder is refused.
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Partial writes continue where they stopped. EINTR retries, and a zero-byte write counts as
    // failure so the loop cannot spin.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The page as a new file in `folder`; empty when it could not be written whole.
fs::path write_page(const fs::path& folder, std::string_view html) {
  unsigned char random[8];
  if (!fill_random(random, sizeof random)) return {};
  char name[40];
  // Eight random bytes give sixteen hex digits, so the name is 26 characters and fits the 40-byte
  // buffer.
  std::snprintf(name, sizeof name, "game-%02x%02x%02x%02x%02x%02x%02x%02x.html", random[0], random[1], random[2],
                random[3], random[4], random[5], random[6], random[7]);
  const int dir = private_folder(folder);
  if (dir < 0) return {};
  // Opened relative to the checked folder's descriptor. O_EXCL fails on an existing name instead
  // of writing into that file.
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 && write_all(fd, html);
  // A failing close also counts as a failed write, and the partial file is unlinked.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (fd >= 0 && !written) ::unlinkat(dir, name, 0);
  ::close(dir);
  // The rmdir succeeds only for a folder with nothing else in it, so a folder holding another page
  // stays.
  if (!written) {
    ::rmdir(folder.c_str());  // only when empty
    return {};
  }
  return folder / name;
}

}  // namespace

std::string launch_page_html(std::string_view url) {
  // The script and the refresh both send the browser to the same address. The policy lets nothing
  // load except the inline script.
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=";
  html += attribute_text(url);
  html += "\"><title>Pimlet</title><script>location.replace(\"";
  html += script_text(url);
  html += "\")</script></head><body></body></html>\n";
  return html;
}

LaunchPage::LaunchPage(std::string_view url, const fs::path& fallback) {
  const std::string html = launch_page_html(url);
  std::vector<fs::path> folders;
  // Candidates in order: the hidden folder in the download folder, the runtime folder, then the
  // fallback; the first that takes the page wins.
  if (fs::path base = browser_readable_base(); !base.empty()) folders.push_back(base / ".pimlet-launch");
  if (fs::path runtime = runtime_dir(); !runtime.empty()) folders.push_back(runtime / "pimlet-launch");
  if (!fallback.empty()) folders.push_back(fallback / "launch");
  for (const auto& folder : folders) {
    file_ = write_page(folder, html);
    if (!file_.empty()) return;
  }
  throw std::runtime_error("Cannot write the launch page");
}

// rmdir fails, leaving the folder, while another page is still in it.
LaunchPage::~LaunchPage() {
  ::unlink(file_.c_str());
  ::rmdir(file_.parent_path().c_str());  // only when empty
}

std::string LaunchPage::file_url() const {
  // g_filename_to_uri returns null for a path it cannot convert, such as a relative one; the
  // address is then empty.
  gchar* uri = g_filename_to_uri(file_.c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string text(uri);
  g_free(uri);
  return text;
}

}  // namespace pimlet::platform
