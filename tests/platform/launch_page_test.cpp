#include "platform/launch_page.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/support/conversation_doubles.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::platform {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// The text between `open` and the next `close` after it, with HTML entities or \u00XX escapes undone.
std::string between(const std::string& html, std::string_view open, std::string_view close) {
  const std::size_t start = html.find(open) + open.size();
  std::string raw = html.substr(start, html.find(close, start) - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw.compare(i, 2, "\\u") == 0) {
      out += static_cast<char>(std::stoi(raw.substr(i + 2, 4), nullptr, 16));
      i += 5;
      continue;
    }
    bool entity = false;
    for (const auto& [name, c] :
         {std::pair{"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}}) {
      if (raw.compare(i, std::string_view(name).size(), name) == 0) {
        out += c;
        i += std::string_view(name).size() - 1;
        entity = true;
        break;
      }
    }
    if (!entity) out += raw[i];
  }
  return out;
}

// The page sends the browser on to exactly the address it was given, whatever that holds, and nothing
// in the address can end the attribute or the script.
TEST(LaunchPageText, AddressIsEscapedForTheAttributeAndTheScript) {
  const std::string urls[] = {
      "http://127.0.0.1:8791/game/?ticket=0123456789abcdef0123456789abcdef0123456789abcdef",
      "http://x/\"><script>alert(1)</script>",
      "http://x/'\\';url=http://elsewhere/&amp;\n\x01",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const std::string html = launch_page_html(url);
    EXPECT_EQ(between(html, "content=\"0;url=", "\""), url);
    EXPECT_EQ(between(html, "location.replace(\"", "\")"), url);
    EXPECT_EQ(html.find("</script>"), html.rfind("</script>")) << "one script, ours";
    EXPECT_NE(html.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos) << "the page loads nothing";
  }
}

// Where the page goes: a browser confined as a snap reads the home folder but not its hidden
// folders at the top, nor the runtime folder; a Flatpak one is given the download folder. So the
// download folder when it is a private one inside the home folder, else the runtime folder, else the
// fallback; always a 0700 folder of ours holding a 0600 file, both gone with the page.
TEST(LaunchPageFolder, DownloadFolderInsideHomeElseRuntimeElseFallback) {
  test::ConversationTempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path downloads = home / "Downloads";
  const fs::path runtime = temp.path() / "run";
  const fs::path fallback = temp.path() / "data";
  enum class Where { downloads, runtime, fallback };
  const struct {
    const char* name;
    std::optional<std::string> user_dirs;  // the XDG_DOWNLOAD_DIR line's value; none: no file
    fs::perms downloads_mode;
    bool runtime_set;
    std::optional<std::string> in_the_way;  // what already stands at the downloads' launch folder
    Where expected;
  } cases[] = {
      {"the usual download folder", "\"$HOME/Downloads\"", fs::perms(0755), true, std::nullopt, Where::downloads},
      {"given as an absolute path", "\"" + downloads.string() + "\"", fs::perms(0700), true, std::nullopt,
       Where::downloads},
      {"our folder left too open", "\"$HOME/Downloads\"", fs::perms(0755), true, "folder 0755", Where::downloads},
      {"a link where our folder goes", "\"$HOME/Downloads\"", fs::perms(0755), true, "link", Where::runtime},
      {"the home folder itself", "\"$HOME\"", fs::perms(0755), true, std::nullopt, Where::runtime},
      {"others may write to it", "\"$HOME/Downloads\"", fs::perms(0775), true, std::nullopt, Where::runtime},
      {"outside the home folder", "\"" + temp.path().string() + "\"", fs::perms(0755), true, std::nullopt,
       Where::runtime},
      {"a relative path", "\"Downloads\"", fs::perms(0755), true, std::nullopt, Where::runtime},
      {"no user folders set up", std::nullopt, fs::perms(0755), true, std::nullopt, Where::runtime},
      {"no runtime folder either", std::nullopt, fs::perms(0755), false, std::nullopt, Where::fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(runtime);
    fs::remove_all(fallback);
    fs::create_directories(downloads);
    fs::create_directories(home / ".config");
    fs::create_directories(fallback);
    fs::permissions(downloads, c.downloads_mode);
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms(0700));
    if (c.user_dirs)
      std::ofstream(home / ".config" / "user-dirs.dirs") << "# set up\nXDG_DOWNLOAD_DIR=" << *c.user_dirs << "\n";
    const fs::path ours = downloads / ".pimlet-launch";
    if (c.in_the_way == "link") fs::create_directory_symlink(temp.path(), ours);
    if (c.in_the_way == "folder 0755") {
      fs::create_directory(ours);
      fs::permissions(ours, fs::perms(0755));
    }
    const test::ScopedEnv home_env("HOME", home.string());
    const test::ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
    const test::ScopedEnv runtime_env("XDG_RUNTIME_DIR",
                                      c.runtime_set ? std::optional(runtime.string()) : std::nullopt);

    const fs::path folder = c.expected == Where::downloads ? ours
                            : c.expected == Where::runtime ? runtime / "pimlet-launch"
                                                           : fallback / "launch";
    const std::string url = "http://127.0.0.1:8791/game/?ticket=00ff";
    fs::path file;
    {
      const LaunchPage page(url, fallback);
      file = page.file();
      EXPECT_EQ(file.parent_path(), folder);
      EXPECT_EQ(mode_of(file), fs::perms(0600));
      EXPECT_EQ(mode_of(folder), fs::perms(0700));
      EXPECT_EQ(read_text(file), launch_page_html(url));
      EXPECT_EQ(page.file_url(), "file://" + file.string());
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(folder)) << "an empty folder goes with the last page";
    if (c.in_the_way == "link") EXPECT_TRUE(fs::is_symlink(ours)) << "left as it was";
  }
}

// Two pages at once share the folder; it goes with the last.
TEST(LaunchPageFolder, FolderStaysWhileAnotherPageIsInIt) {
  test::ConversationTempDir temp;
  const test::ScopedEnv home_env("HOME", (temp.path() / "home").string());
  const test::ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  const test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", std::nullopt);
  auto first = std::make_unique<LaunchPage>("http://a/", temp.path());
  auto second = std::make_unique<LaunchPage>("http://b/", temp.path());
  EXPECT_NE(first->file(), second->file());
  const fs::path folder = first->file().parent_path();
  first.reset();
  EXPECT_TRUE(fs::exists(second->file()));
  second.reset();
  EXPECT_FALSE(fs::exists(folder));

  // Nowhere to write: the failure is reported, not an empty page.
  EXPECT_THROW(LaunchPage("http://a/", temp.path() / "missing" / "deeper"), std::runtime_error);
}

}  // namespace
}  // namespace pimlet::platform
