/*
 * Tests the prompt framing helpers: system wrapping, turn and prompt frames, the rule-thirteen
 * text checks and UTF-8 code point handling. Session set-up is tested through test::SessionRig,
 * covering installing a history, cache keys and pins, the separator variant, limit checks and
 * memory accounting. The prefill dump controlled by PIMLET_DUMP_PREFILL is tested by re-running
 * this binary as a child, so each case gets its own environment.
 */
#include "brain/session/prefill_dump.h"
#include "brain/session/prompt_framing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "brain/session/session.h"
#include "tests/support/failure.h"
#include "tests/support/generation_rig.h"
#include "tests/support/session_rig.h"
#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

// Text that starts with the exact framed start is kept as it is, even without a closer. Anything
// else is trimmed, stripped of marker text and wrapped.
TEST(PromptFraming, BaseIsWrappedUnlessAlreadyFramed) {
  const std::string framed = "<bos><|turn>system\nYou are a dog.<turn|>\n";
  EXPECT_EQ(framed_base(framed), framed);
  EXPECT_EQ(framed_base("<bos><|turn>system\n  raw  "), "<bos><|turn>system\n  raw  ");
  // Rule 13 matches (end white space, special-token text) leave the system text.
  EXPECT_EQ(framed_base("  You are <eos>a <|turn>dog.\n"), "<bos><|turn>system\nYou are a dog.<turn|>\n");
  EXPECT_EQ(wrap_framed_text(""), "<bos><|turn>system\n<turn|>\n");
  // Not the exact framed start: wrapped, and its markers are removed like any other.
  EXPECT_EQ(framed_base("<bos> <|turn>system\nx"), "<bos><|turn>system\n system\nx<turn|>\n");
}

TEST(PromptFraming, TurnsAndPrompts) {
  const HistoryTurn turn{"hello", "①Hi!\nACT:wag"};
  EXPECT_EQ(frame_turn("P", turn), "P<|turn>user\nhello<turn|>\n<|turn>model\n①Hi!\nACT:wag<turn|>\n");
  EXPECT_EQ(close_model_turn("P<|turn>model\n", "Woof"), "P<|turn>model\nWoof<turn|>\n");
  struct Case {
    bool action;
    bool alt;
    const char* expected;
  };
  // The action flag appends "ACT:" after the model opener. The alt flag inserts an empty thought
  // channel before it.
  const Case cases[] = {
      {false, false, "P<|turn>user\nhi<turn|>\n<|turn>model\n"},
      {true, false, "P<|turn>user\nhi<turn|>\n<|turn>model\nACT:"},
      {false, true, "P<|turn>user\nhi<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {true, true, "P<|turn>user\nhi<turn|>\n<|turn>model\n<|channel>thought\n<channel|>ACT:"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_prompt("P", "hi", c.action, c.alt), c.expected);
  // The chat finds typing prefixes only when its user opener is the plain one they are written with.
  EXPECT_EQ(prompt_separators().user_open, plain_user_open);
}

TEST(PromptFraming, RuleThirteenTests) {
  struct Case {
    const char* text;
    bool blank;
    const char* trimmed;
    bool short_prefix;
    bool action_marker;
  };
  // The trim drops only trailing white space, never marker text. Short means at most ten words,
  // and at most 64 bytes per the checks after the table.
  const Case cases[] = {
      {"", true, "", true, false},
      {" <eos>\n", true, " <eos>", true, false},  // only end characters are dropped
      {"hello \n\t", false, "hello", true, false},
      {"caf\xC3\xA9 ", false, "caf\xC3\xA9", true, false},
      {"one two three four five six seven eight nine ten", false, "one two three four five six seven eight nine ten",
       true, false},
      {"one two three four five six seven eight nine ten eleven", false,
       "one two three four five six seven eight nine ten eleven", false, false},
      {"Hello there!\nACT:sit", false, "Hello there!\nACT:sit", true, true},
      {"x=1 and so on", false, "x=1 and so on", true, true},
      {"plain words without colons", false, "plain words without colons", true, false},
      {"Well: fine", false, "Well: fine", true, false},
      {"so :this", false, "so :this", true, true},
      {"say a: b", false, "say a: b", true, true},
      {"ACT:", false, "ACT:", true, true},
      {"x<eos>", false, "x<eos>", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_blank(c.text), c.blank);
    EXPECT_EQ(trim_tail(c.text), c.trimmed);
    EXPECT_EQ(is_short_prefix(c.text), c.short_prefix);
    EXPECT_EQ(has_action_marker(c.text), c.action_marker);
  }
  EXPECT_TRUE(is_short_prefix(std::string(64, 'a')));
  EXPECT_FALSE(is_short_prefix(std::string(65, 'a')));
}

TEST(PromptFraming, CodePoints) {
  // Code points of 1, 2, 3 and 4 bytes: 4 code points in 10 bytes. first_code_points never splits
  // a sequence, and a count past the end returns the whole text.
  const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x90\xB6";  // a é 日 🐶
  EXPECT_EQ(count_code_points(text), 4u);
  EXPECT_EQ(first_code_points(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_code_points(text, 3), "a\xC3\xA9\xE6\x97\xA5");
  EXPECT_EQ(first_code_points(text, 9), text);
  EXPECT_EQ(first_code_points(text, 0), "");
}

using test::failure;

std::vector<HistoryTurn> three_turns() {
  return {{"hello", "Hi there!"}, {"sit", "Sitting.\nACT:sit"}, {"good dog", "Thank you!"}};
}

// Builds the expected prompt by framing each turn onto the start text in order.
std::string history_prompt(std::string_view start, const std::vector<HistoryTurn>& turns) {
  std::string text(start);
  for (const HistoryTurn& turn : turns) text = frame_turn(text, turn);
  return text;
}

// Installing n turns names the prompt "t<n>" and pins it with "sys". Only the tokens no cached
// prefix covers are decoded.
TEST(SessionFraming, InstallNamesTheHistory) {
  test::SessionRig rig;
  llama::Session& session = rig.session;
  const std::string framed = framed_base("You are Pimlet, a small dog.");
  EXPECT_EQ(session.current_key(), "sys");
  EXPECT_EQ(session.prompt_text(), framed);
  EXPECT_EQ(session.cache().pinned(), llama::PrefixCache::KeySet{"sys"});
  EXPECT_TRUE(session.cache().has_text("sys", framed));

  // Held for the rest of the test because install_base and the cache are used directly below.
  std::lock_guard<std::mutex> hold(session.lock());
  const std::uint64_t sys_tokens = session.cache().length("sys");
  struct Case {
    const char* name;
    bool drop_sys;
    bool with_system;
  };
  const Case cases[] = {{"on the cached sys", false, true},
                        {"sys prefilled first", true, true},
                        {"without the system text", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.drop_sys) llama::SessionTestAccess::cache(session).erase("sys");
    const std::uint64_t before = session.prefilled_tokens();
    session.install_base(c.with_system, three_turns());
    const std::string expected = history_prompt(c.with_system ? framed : std::string("<bos>"), three_turns());
    EXPECT_EQ(session.current_key(), "t3");
    EXPECT_EQ(session.prompt_text(), expected);
    EXPECT_TRUE(session.cache().has_text("t3", expected));
    EXPECT_TRUE(session.cache().has_text("sys", framed));
    EXPECT_EQ(session.cache().pinned(), (llama::PrefixCache::KeySet{"sys", "t3"}));
    EXPECT_EQ(session.turns(), three_turns());
    // Only what no cached prefix covered was decoded.
    const std::uint64_t decoded = session.prefilled_tokens() - before;
    // For example, with sys at 10 tokens and t3 at 60: on the cached sys 50 are decoded, and with
    // sys dropped all 60. Without the system text the prompt starts from "<bos>", so all of t3 is
    // decoded.
    EXPECT_EQ(decoded, c.with_system ? session.cache().length("t3") - sys_tokens + (c.drop_sys ? sys_tokens : 0)
                                     : session.cache().length("t3"));
    EXPECT_EQ(rig.model.size(), 0);
  }
  // Installing with no turns returns the session to the base key.
  session.install_base(true, {});
  EXPECT_EQ(session.current_key(), "sys");
  EXPECT_EQ(session.prompt_text(), framed);
}

TEST(SessionFraming, KeysAndPins) {
  test::SessionRig rig;
  llama::Session& session = rig.session;
  std::lock_guard<std::mutex> hold(session.lock());
  session.install_base(true, three_turns());
  auto& cache = llama::SessionTestAccess::cache(session);
  cache.prefill("t4base", session.prompt_text() + "<|turn>user\nhi", "t3");
  // Empty, base and unknown keys are ignored by drop_key, while a real key is removed.
  for (const char* key : {"", "sys", "nothing here"}) session.drop_key(key);
  EXPECT_TRUE(cache.contains("sys"));
  EXPECT_TRUE(cache.contains("t4base"));
  session.drop_key("t4base");
  EXPECT_FALSE(cache.contains("t4base"));
  EXPECT_EQ(cache.pinned(), (llama::PrefixCache::KeySet{"sys", "t3"}));

  // A live turn adds t4 and t4p. The chain's start t3 stays pinned until clear_live, after which
  // only sys and t4 are pinned.
  llama::SessionTestAccess::live_turn(session, "mood=calm", "HUMAN\nhi", "Woof!", "r1");
  session.pin_keys();
  EXPECT_EQ(cache.pinned(), (llama::PrefixCache::KeySet{"sys", "t4", "t3", "t4p"}));
  session.clear_live();
  session.pin_keys();
  EXPECT_EQ(cache.pinned(), (llama::PrefixCache::KeySet{"sys", "t4"}));
}

TEST(SessionFraming, PromptOpenerFollowsTheSeparatorVariant) {
  test::SessionRig rig;
  // By default the session frames with the alt opener. Variant 1 switches to the plain one.
  EXPECT_EQ(rig.session.frame_prompt("P", "hi", false), frame_prompt("P", "hi", false, true));
  rig.session.set_separator_variant(1);
  EXPECT_EQ(rig.session.frame_prompt("P", "hi", true), frame_prompt("P", "hi", true, false));
}

TEST(SessionFraming, FramedBaseTextIsKept) {
  test::SessionRigOptions options;
  options.base = "<bos><|turn>system\nAlready framed<turn|>\n";
  test::SessionRig rig(options);
  EXPECT_EQ(rig.session.prompt_text(), options.base);
}

TEST(SessionFraming, Limits) {
  // The largest budget accepted, and top + 1 is rejected.
  const std::uint64_t top = 18446744071562067967ull;
  struct Case {
    std::int32_t keep;
    std::int32_t slack;
    std::uint64_t budget;
    bool valid;
  };
  // Valid ranges are keep 1 to 1024, slack 0 to 1024 and budget 1 to top.
  const Case cases[] = {{1, 0, 1, true},      {1024, 1024, top, true}, {24, 17, 1, true},
                        {0, 8, 1, false},     {1025, 8, 1, false},     {24, -1, 1, false},
                        {24, 1025, 1, false}, {24, 8, 0, false},       {24, 8, top + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keep) + " " + std::to_string(c.slack) + " " + std::to_string(c.budget));
    test::SessionRigOptions options;
    options.keep = c.keep;
    options.slack = c.slack;
    options.budget = c.budget;
    EXPECT_EQ(failure([&] { test::SessionRig rig(options); }), c.valid ? "" : "Invalid session limits");
  }
}

TEST(SessionFraming, MemoryInUseCountsSnapshotsAndModel) {
  test::SessionRig rig;
  EXPECT_EQ(rig.session.memory_in_use(), 0u);  // the fake model keeps no host snapshots
  rig.session.set_model_bytes(1234);
  EXPECT_EQ(rig.session.memory_in_use(), 1234u);
}

// Runs in the child: writes two dumps into the folder named by the environment (or none).
TEST(PrefillDumpChild, Write) {
  // Only meaningful when started by PrefillDump.Numbered, so it skips in a normal run.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of PrefillDump.Numbered";
  std::printf("dir=%s\n", prefill_dump_dir() ? prefill_dump_dir()->c_str() : "-");
  // Per the expected file, the first 5 bytes ("BLOCK") come before the cached-base marker and 2
  // and 40 appear in the header. An offset of 99 past the end puts all of "short" before the
  // marker.
  write_prefill_dump("BLOCKrest one", 5, 2, 40);
  write_prefill_dump("short", 99, 0, 0);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same folder is used for all three runs, so files are counted cumulatively. An unset or empty
// variable writes nothing, and only the third run adds the two numbered dumps.
TEST(PrefillDump, Numbered) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("pimlet-dump-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    std::size_t files;
  };
  const Case cases[] = {{{}, {"PIMLET_DUMP_PREFILL"}, 0},
                        {{{"PIMLET_DUMP_PREFILL", ""}}, {}, 0},
                        {{{"PIMLET_DUMP_PREFILL", folder.string()}}, {}, 2}};
  for (const Case& c : cases) {
    const auto child = test::run_self({"--gtest_filter=PrefillDumpChild.Write"}, c.set, c.unset);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, c.files) << child.output;
  }
  EXPECT_EQ(read_file(folder / "0001-prefill.txt"),
            "~~~~~~~~ live turns before this one: 2 (40 tokens) ~~~~~~~~\nBLOCK"
            "~~~~~~~~ cached base ends here; the rest is computed now ~~~~~~~~\nrest one");
  EXPECT_EQ(read_file(folder / "0002-prefill.txt"),
            "~~~~~~~~ live turns before this one: 0 (0 tokens) ~~~~~~~~\nshort"
            "~~~~~~~~ cached base ends here; the rest is computed now ~~~~~~~~\n");
  // Removes the temporary folder and the dumps written into it.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pimlet
