// The automation interface: requests through the page router, their replies as the page receives
// them, and the state snapshot with and without a running host.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "tests/app/held_app_rig.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::win {
namespace {

// Reply scripts are recognised by this exact prefix. read_reply and the expected scripts below
// both build on it.
constexpr const char* reply_prefix = "window.__pimletAutomation?._reply(";

struct Reply {
  // Kept as text so the tests see how the id was written: 7 appears as "7.0", and a missing or
  // non-numeric id appears as "-1.0".
  std::string id;  // as written
  std::string value;
};

// The reply script split into its id and its value; empty when the script is not a reply.
std::optional<Reply> read_reply(const std::string& script) {
  // The prefix check runs first, so back() is never reached on an empty script.
  if (script.rfind(reply_prefix, 0) != 0 || script.back() != ')') return std::nullopt;
  // Everything between the prefix and the final ')'. For example, prefix + "4.0,{\"ok\":true})"
  // gives "4.0,{\"ok\":true}".
  const std::string inner = script.substr(std::string(reply_prefix).size(), script.size() - 1 - std::string(reply_prefix).size());
  // Splitting at the first comma leaves any commas inside the JSON value in the value.
  const std::size_t comma = inner.find(',');
  if (comma == std::string::npos) return std::nullopt;
  return Reply{inner.substr(0, comma), inner.substr(comma + 1)};
}

// Every object's member names, at every depth, in ascending byte order.
bool names_in_byte_order(const nlohmann::ordered_json& value, std::string& where) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The test is strict, so a repeated name fails as well as one out of order. std::string
      // compares bytes as unsigned char, which makes this byte order.
      if (!first && !(previous < it.key())) {
        where = previous + " before " + it.key();
        return false;
      }
      first = false;
      previous = it.key();
      if (!names_in_byte_order(it.value(), where)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!names_in_byte_order(element, where)) return false;
  }
  return true;
}

TEST(AutomationTest, RequestsAndTheirReplies) {
  HeldApp held;
  testing::internal::CaptureStderr();
  App& app = held.start(held.options(true));
  // The rows show that numeric ids echo as doubles, missing or non-number ids reply to -1.0, and
  // non-string actions or items read as empty. Menu items match case-sensitively ("Quality:high"
  // is unknown). Successive "paw" requests toggle visibility.
  const struct {
    const char* request;
    const char* id;
    const char* value;  // null: checked below
  } cases[] = {
      {R"({"type":"__automation","id":7,"action":"ping"})", "7.0", nullptr},
      {R"({"type":"__automation","id":3,"action":"menu","item":"quit"})", "3.0",
       R"({"error":"unknown menu item: quit"})"},
      {R"({"type":"__automation","id":4,"action":"menu"})", "4.0", R"({"error":"unknown menu item: "})"},
      {R"({"type":"__automation","id":5,"action":"menu","item":"Quality:high"})", "5.0",
       R"({"error":"unknown menu item: Quality:high"})"},
      {R"({"type":"__automation","id":2.5,"action":"dance"})", "2.5", R"({"error":"unknown action: dance"})"},
      {R"({"type":"__automation","action":"hide"})", "-1.0", R"({"ok":true})"},
      {R"({"type":"__automation","id":"8","action":"paw"})", "-1.0", R"({"ok":true,"visible":true})"},
      {R"({"type":"__automation","id":9,"action":"paw"})", "9.0", R"({"ok":true,"visible":false})"},
      {R"({"type":"__automation","id":10})", "10.0", R"({"error":"unknown action: "})"},
      {R"({"type":"__automation","id":{"n":1},"action":["ping"]})", "-1.0", R"({"error":"unknown action: "})"},
      {R"({"type":"__automation","id":12,"action":"menu","item":7})", "12.0", R"({"error":"unknown menu item: "})"},
      {R"({"type":"__automation","id":11,"action":"minimize"})", "11.0", R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    held.rig.scripts.clear();
    app.route_page_message(c.request);
    // Each request must produce exactly one script, its reply.
    ASSERT_EQ(held.rig.scripts.size(), 1u);
    const auto reply = read_reply(held.rig.scripts[0]);
    ASSERT_TRUE(reply) << held.rig.scripts[0];
    EXPECT_EQ(reply->id, c.id);
    if (c.value) {
      EXPECT_EQ(reply->value, c.value);
    } else {
      const auto value = nlohmann::json::parse(reply->value);
      EXPECT_EQ(value["ok"], true);
      // ping's reply carries a floating-point "now", so it cannot be compared as fixed text.
      EXPECT_TRUE(value["now"].is_number_float());
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // In this rig, minimize only writes this line to the log.
  EXPECT_NE(err.find("Native preview: a page message asked to minimise\n"), std::string::npos) << err;
  // Every request counts, the malformed ones included.
  EXPECT_EQ(app.counters().automation_requests, std::size(cases));
  // The unknown "quit" menu item must not start a quit.
  EXPECT_FALSE(app.quitting());
}

TEST(AutomationTest, MenuRepliesBeforeTheCommandRuns) {
  HeldApp held;
  testing::internal::CaptureStderr();
  App& app = held.start(held.options(true));
  std::vector<std::string> quality_at_send;
  // Records the quality at each send, which shows that the reply went out while the quality was
  // still "low".
  app.run_script = [&](const std::string& script) {
    held.rig.scripts.push_back(script);
    quality_at_send.push_back(app.prefs().quality());
  };
  app.prefs().set_quality("low");
  app.route_page_message(R"({"type":"__automation","id":1,"action":"menu","item":"quality:high"})");
  ASSERT_EQ(held.rig.scripts.size(), 2u);
  EXPECT_EQ(held.rig.scripts[0], std::string(reply_prefix) + "1.0,{\"ok\":true})");
  EXPECT_EQ(held.rig.scripts[1], "window.__setQuality && window.__setQuality('high')");
  // The second entry shows the command ran after the reply.
  EXPECT_EQ(quality_at_send, (std::vector<std::string>{"low", "high"}));

  // The microphone item flips only the override; "updates" counts and, with no feed, only logs.
  const test::ScopedEnv no_feed("PIMLET_UPDATE_URL", std::nullopt);
  app.route_page_message(R"({"type":"__automation","id":2,"action":"menu","item":"microphone"})");
  app.route_page_message(R"({"type":"__automation","id":3,"action":"menu","item":"updates"})");
  const auto state = app.automation_state();
  EXPECT_EQ(state["automationOverrides"]["microphoneEnabled"], true);
  EXPECT_EQ(state["prefs"]["microphoneEnabled"], true);
  // The updates item is counted even though, with no feed, it only logs.
  EXPECT_EQ(state["bridge"]["updates"], 1);

  // "quit" answers first; the App then quits with exit code 0.
  held.rig.scripts.clear();
  app.route_page_message(R"({"type":"__automation","id":4,"action":"quit"})");
  // quit replies at once but quits later, on the loop.
  EXPECT_FALSE(app.quitting());
  EXPECT_EQ(held.rig.scripts, std::vector<std::string>{std::string(reply_prefix) + "4.0,{\"ok\":true})"});
  // Spins the loop until the deferred quit has happened.
  ASSERT_TRUE(held.run_until([&] { return app.quitting(); }));
  EXPECT_EQ(app.exit_code(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Native preview: automation: Updates are not set up in this build: This is Hollowmere 0.1.33 "
                     "(34). It was built without an update feed, so it cannot look for a newer version.\n"),
            std::string::npos)
      << err;
}

TEST(AutomationTest, StateWithoutAHost) {
  HeldApp held;
  testing::internal::CaptureStderr();
  auto options = held.options(true);
  options.preview_page = "/face/\xff/";  // not UTF-8: the reply carries U+FFFD in its place
  App& app = held.start(std::move(options));
  // A ping first, so the state request that follows reads a count of two.
  app.route_page_message(R"({"type":"__automation","id":1,"action":"ping"})");
  held.rig.scripts.clear();
  app.route_page_message(R"({"type":"__automation","id":2,"action":"state"})");
  // Discards the captured log; only the reply matters here.
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(held.rig.scripts.size(), 1u);
  const auto reply = read_reply(held.rig.scripts[0]);
  ASSERT_TRUE(reply);
  const auto state = nlohmann::ordered_json::parse(reply->value);
  std::string where;
  // Member names must be sorted at every depth, not just at the top.
  EXPECT_TRUE(names_in_byte_order(state, where)) << where;
  // Without a running host the transport, origin and port members are left out, not written as
  // null.
  for (const char* absent : {"transport", "origin", "preferredPort", "port"}) EXPECT_FALSE(state.contains(absent)) << absent;
  for (const char* present : {"window", "prefs", "automationOverrides", "microphone", "hover", "startup", "bridge",
                              "occlusion"}) {
    EXPECT_TRUE(state.contains(present)) << present;
  }
  EXPECT_EQ(state["version"], "0.1.33");
  EXPECT_EQ(state["build"], "34");
  EXPECT_EQ(state["page"], "/face/\xef\xbf\xbd/");
  EXPECT_EQ(state["bridge"]["automationRequests"], 2) << "the asking request counts";
  EXPECT_EQ(state["automationOverrides"]["audioMuted"], true);
  EXPECT_EQ(state["microphone"]["indicator"], "unavailable");
  EXPECT_EQ(state["microphone"]["tooltip"], "Pimlet \u00b7 Microphone off");
  // Fixed member counts catch a field that is added or removed.
  EXPECT_EQ(state["bridge"].size(), 26u);
  EXPECT_EQ(state["window"].size(), 16u);
  // The start-up marks in the order they were made.
  const auto& startup = state["startup"];
  ASSERT_TRUE(startup.is_array());
  std::vector<std::string> stages;
  for (const auto& mark : startup) stages.push_back(mark["stage"]);
  const auto window = std::find(stages.begin(), stages.end(), "window");
  const auto loader = std::find(stages.begin(), stages.end(), "loader-start");
  ASSERT_NE(window, stages.end());
  // The window mark must come before the loader's start.
  EXPECT_LT(window, loader);
}

TEST(AutomationTest, StateWithARunningHost) {
  AppRig rig;
  auto options = rig.options();
  options.automation = true;
  testing::internal::CaptureStderr();
  std::optional<App> app;
  app.emplace(std::move(options), rig.loop);
  app->run_script = [&](const std::string& script) { rig.scripts.push_back(script); };
  nlohmann::json state;
  // A 20-second guard quits with 9 if the loader hangs, so the exit-code check shows which path
  // ended the run.
  const std::uint32_t limit = rig.loop.add_timeout(20'000, [&] { app->quit(9); });  // a hung loader
  // Held in a shared_ptr so the re-armed timeout can call it again. The lambda keeps a copy of
  // that pointer, and clearing *check at the end breaks the cycle.
  auto check = std::make_shared<std::function<void()>>();
  *check = [&, check] {
    // origin stays empty until the server is up, so this polls every 10 ms.
    if (app->origin().empty()) {
      rig.loop.add_timeout(10, [check] { (*check)(); });
      return;
    }
    // The state is taken while the host runs, before the quit request.
    state = app->automation_state();
    app->route_page_message(R"({"type":"__automation","id":1,"action":"quit"})");
  };
  rig.loop.post(*check);
  rig.loop.run();
  // Cancels the guard so it cannot fire on a later loop run.
  rig.loop.cancel(limit);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(app->exit_code(), 0);
  ASSERT_TRUE(state.contains("transport")) << state.dump();
  EXPECT_TRUE(state["transport"].is_object());
  EXPECT_EQ(state["origin"], app->origin());
  // The port is the number after the last colon of the origin.
  EXPECT_EQ(state["port"], std::stoi(app->origin().substr(app->origin().rfind(':') + 1)));
  EXPECT_TRUE(state["preferredPort"].is_boolean());
  // The port rig blocks the preferred port.
  EXPECT_EQ(state["preferredPort"], false);
  *check = nullptr;
  // The App goes before the rig whose loop and folders it uses.
  app.reset();
}

}  // namespace
}  // namespace pimlet::win
