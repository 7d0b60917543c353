// Every local user can read a running program's command line. A game opened in the user's browser
// must leave neither its one-time ticket nor the voice token there: the browser is started on a page
// of the user's own, which sends it on with the ticket and is gone once the ticket is spent.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/automation.h"
#include "platform/main_loop.h"
#include "tests/app/app_rig.h"
#include "tests/support/browser_stand_in.h"
#include "tests/support/http_client.h"
#include "tests/support/websocket_client.h"
#include "transport/page_tickets.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "file:///a%20b" as the path "/a b" (GIO hands a browser a local file's path, or its address);
// empty for any other address.
fs::path file_path(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.starts_with('/')) return fs::path(url);
  if (!url.starts_with(scheme)) return {};
  std::string path;
  for (std::size_t i = scheme.size(); i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      path += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      path += url[i];
    }
  }
  return path;
}

std::size_t files_in(const fs::path& folder) {
  std::error_code ignored;
  if (!fs::is_directory(folder, ignored)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Runs the loop until `done` holds, looking every 10 ms; false when 10 s pass first.
bool run_until(platform::MainLoop& loop, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool met = false;
  std::function<void()> look = [&] {
    met = done();
    if (met || std::chrono::steady_clock::now() > end) {
      loop.quit();
    } else {
      loop.add_timeout(10, look);
    }
  };
  loop.post(look);
  loop.run();
  return met;
}

TEST(GameLaunchTest, BrowserIsStartedOnAOneUsePageNeverOnTheTicket) {
  if (automation_enabled()) GTEST_SKIP() << "automation mode opens no browser";
  AppRig rig;
  // Before anything asks GIO for an application: the stand-in is the user's web browser.
  test::BrowserStandIn browser(rig.folder.path() / "browser", rig.loop);
  const fs::path home = rig.folder.path() / "home";
  fs::create_directories(home / "Downloads");
  test::AppHostFolder::write_text(browser.config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  const test::ScopedEnv home_env("HOME", home.string());
  const fs::path launch_folder = home / "Downloads" / ".pimlet-launch";

  testing::internal::CaptureStderr();
  std::optional<App> app;
  app.emplace(rig.options(), rig.loop);
  app->run_script = [&rig](const std::string& script) { rig.scripts.push_back(script); };
  ASSERT_TRUE(run_until(rig.loop, [&] { return !app->origin().empty(); }));
  const std::string url_text = read_text(app->url_file());
  const std::string token = url_text.substr(url_text.find("#token=") + 7);
  ASSERT_EQ(token.size(), 48u) << url_text;
  const std::string host = app->origin().substr(7);
  const int port = std::stoi(host.substr(host.rfind(':') + 1));

  app->open_game("/game/escape.html");
  ASSERT_TRUE(run_until(rig.loop, [&] { return browser.command_lines().size() == 1; }));
  const auto& arguments = browser.command_lines()[0];
  ASSERT_FALSE(arguments.empty());
  const fs::path page = file_path(arguments.back());
  EXPECT_EQ(page.parent_path(), launch_folder) << arguments.back();
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(launch_folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // The stand-in follows the page: the game address with its ticket, which gets the run cookie once.
  const std::string html = read_text(page);
  const std::string target_mark = "location.replace(\"" + app->origin();
  const std::size_t target_at = html.find(target_mark);
  ASSERT_NE(target_at, std::string::npos) << html;
  const std::size_t path_at = target_at + target_mark.size();
  const std::string target = html.substr(path_at, html.find('"', path_at) - path_at);
  EXPECT_EQ(target.rfind("/game/escape.html?ticket=", 0), 0u) << target;
  const auto traded = test::http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(traded.status, 303);
  EXPECT_EQ(test::header_value(traded, "Location"), "/game/escape.html");
  const std::string set_cookie = test::header_value(traded, "Set-Cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  test::WebSocketClient socket(port);
  const auto upgraded = socket.handshake(
      test::upgrade_request("/ws/game", host, app->origin(), "dGhlIHNhbXBsZSBub25jZQ==", "Cookie: " + cookie + "\r\n"));
  EXPECT_EQ(upgraded.status, 101);
  EXPECT_TRUE(run_until(rig.loop, [&] { return !fs::exists(page); })) << "the page goes once its ticket is traded";
  EXPECT_FALSE(fs::exists(launch_folder));

  // Tickets that give way to newer ones untraded take their pages with them; the rest go at the end.
  constexpr std::size_t kOpened = PageTickets::kLimit + 1;
  for (std::size_t i = 0; i < kOpened; ++i) app->open_game("/game/");
  EXPECT_TRUE(run_until(rig.loop, [&] {
    return browser.command_lines().size() == 1 + kOpened && files_in(launch_folder) == PageTickets::kLimit;
  })) << files_in(launch_folder);

  for (const auto& line : browser.command_lines()) {
    for (const auto& argument : line) {
      EXPECT_EQ(argument.find("ticket="), std::string::npos) << argument;
      EXPECT_EQ(argument.find(token), std::string::npos) << argument;
      EXPECT_EQ(argument.find(target.substr(target.find('=') + 1)), std::string::npos) << argument;
    }
  }
  app->quit(0);
  app.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(launch_folder));
  EXPECT_EQ(err.find("ticket="), std::string::npos) << err;
  EXPECT_EQ(err.find("no web browser"), std::string::npos) << err;
}

}  // namespace
}  // namespace pimlet::win
