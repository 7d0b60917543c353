/*
 * Exercises the loaders and text writers of the jar's two state files, summoning.json and
 * personality.json, each read from a folder given as a string. Each case writes a file into a
 * fresh temporary folder, loads it, and checks the resulting state, the log sink and any copy the
 * loader moved aside under a ".bad-" name. Odd values inside a usable file mostly read as defaults
 * or empties, while a mistyped summoning limit stops the load with an exception naming the file.
 * The personality text is also checked to read back and write out unchanged.
 */
#include "conversation/jar_state_files.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/regular_file.h"
#include "tests/support/conversation_doubles.h"
#include "tests/support/hostile_local.h"

namespace pimlet {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The copies of a state file that a start set aside.
std::vector<std::filesystem::path> set_aside(const std::filesystem::path& folder, const std::string& name) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Matches by prefix only, so every set-aside copy of the file counts whatever follows ".bad-",
    // and other files in the folder are ignored.
    if (entry.path().filename().string().starts_with(name + ".bad-")) found.push_back(entry.path());
  }
  return found;
}

// A sink that drops every log line, for loads whose logging is not under test.
const StateFileLog ignore_log = [](const std::string&) {};

// Returns the what() text of a std::exception thrown by the action, or an empty string when it
// returns normally; an exception not derived from std::exception passes through.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(JarStateFiles, LoadSummoning) {
  using Turns = std::optional<std::vector<std::u16string>>;
  struct Case {
    std::string file;  // empty: no file
    Turns turns;
    std::uint64_t limit;
    bool kept_aside = false;  // unusable: moved out of the way of the defaults' save
  };
  // Each row traces one reading: in "a",3,"b" the non-string 3 is dropped; a turns value that is
  // not an array reads as no turns; an integer limit of -1 reads as the largest uint64, while -2.9
  // reads as 0, 2.9 as 2 and 1e300 as the largest uint64; a top-level array, a parse error and
  // 5000 nested brackets all give the defaults and are set aside.
  const Case cases[] = {
      {"", std::nullopt, 5},
      {R"({"turns":["a",3,"b"],"limit":2})", Turns{{u"a", u"b"}}, 2},
      {R"({"turns":"a"})", std::nullopt, 5},
      {R"({"turns":[],"limit":-1})", Turns{std::vector<std::u16string>{}}, 18446744073709551615ull},
      {R"({"limit":2.9})", std::nullopt, 2},
      {R"({"limit":-2.9})", std::nullopt, 0},
      {R"({"limit":1e300})", std::nullopt, 18446744073709551615ull},
      {"[]", std::nullopt, 5, true},
      {"{broken", std::nullopt, 5, true},
      {std::string(5000, '[') + std::string(5000, ']'), std::nullopt, 5, true},
  };
  for (const Case& c : cases) {
    test::ConversationTempDir folder;
    // An empty file field means nothing is written, the plain first-start case.
    if (!c.file.empty()) write_file(folder.path() / "summoning.json", c.file);
    const SummoningState summoning = load_summoning(folder.path().string(), ignore_log);
    EXPECT_EQ(summoning.turns, c.turns) << c.file.substr(0, 40);
    EXPECT_EQ(summoning.limit, c.limit) << c.file.substr(0, 40);
    // Exactly one copy is set aside for an unusable file and none for a usable or absent one.
    EXPECT_EQ(set_aside(folder.path(), "summoning.json").size(), c.kept_aside ? 1u : 0u) << c.file.substr(0, 40);
    // The original name is gone after a set-aside, so the file is moved rather than copied, while
    // a usable file stays in place.
    EXPECT_EQ(std::filesystem::exists(folder.path() / "summoning.json"), !c.file.empty() && !c.kept_aside);
  }
  // An empty folder string still yields the default limit of 5 rather than failing.
  EXPECT_EQ(load_summoning("", ignore_log).limit, 5u);

  const struct {
    const char* file;
    const char* message;
  } failures[] = {{R"({"limit":"5"})", "[json.exception.type_error.302] type must be number, but is string"},
                  {R"({"limit":null})", "[json.exception.type_error.302] type must be number, but is null"},
                  {R"({"limit":true})", "[json.exception.type_error.302] type must be number, but is boolean"},
                  {R"({"limit":[5]})", "[json.exception.type_error.302] type must be number, but is array"}};
  // A limit of the wrong JSON type is not defaulted like an out-of-range number: the load throws,
  // with the file's path, a colon and a space before the JSON library's type error text.
  for (const auto& f : failures) {
    test::ConversationTempDir folder;
    write_file(folder.path() / "summoning.json", f.file);
    // The start stops on it, so the message tells the user which file to mend.
    EXPECT_EQ(failure_of([&] { load_summoning(folder.path().string(), ignore_log); }),
              (folder.path() / "summoning.json").string() + ": " + f.message);
  }
}

// In each expectation limit precedes turns, and an absent turns list is written as null rather
// than left out.
TEST(JarStateFiles, SummoningText) {
  SummoningState summoning;
  EXPECT_EQ(summoning_json_text(summoning), R"({"limit":5,"turns":null})");
  summoning.limit = 9;
  // Resetting the turns also puts the limit back to 5, so the 9 set just before is never written.
  reset_summoning_turns(summoning);
  EXPECT_EQ(summoning_json_text(summoning), R"({"limit":5,"turns":[]})");
  summoning.turns->push_back(u"caf\u00e9");
  // A lone high surrogate has no UTF-8 form; the expected text shows it written as the replacement
  // character, while é becomes its two UTF-8 bytes.
  summoning.turns->push_back(std::u16string(1, char16_t(0xD800)));
  EXPECT_EQ(summoning_json_text(summoning), "{\"limit\":5,\"turns\":[\"caf\xc3\xa9\",\"\xef\xbf\xbd\"]}");
}

TEST(JarStateFiles, LoadPersonality) {
  struct Case {
    std::string file;
    bool has_state;
    std::size_t evidence;
    std::string logged;  // set: the file was kept aside, and this is what the log line says of it
  };
  // Only unparseable text and a top-level non-object are set aside and logged; a state that is not
  // an object reads as no state while its evidence is kept, and evidence that is not an array
  // reads as none, neither of them logged.
  const Case cases[] = {
      {"", false, 0, ""},
      {"{broken", false, 0, " does not parse (Invalid JSON: "},
      {"[1]", false, 0, " holds no JSON object but array; kept as "},
      {R"({"state":[],"evidence":[{"id":"e1"}]})", false, 1, ""},
      {R"({"state":{"b":1,"a":2},"evidence":"x"})", true, 0, ""},
  };
  for (const Case& c : cases) {
    test::ConversationTempDir folder;
    if (!c.file.empty()) write_file(folder.path() / "personality.json", c.file);
    std::vector<std::string> log;
    // The sink collects lines so the case can check that exactly one line names the file and its
    // set-aside copy.
    const TraitEngine personality =
        load_personality(folder.path().string(), [&log](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(!personality.state.is_null(), c.has_state) << c.file;
    EXPECT_EQ(personality.evidence.size(), c.evidence) << c.file;
    // Whatever the file holds, the loaded engine carries this review interval, so no case here
    // takes it from the file.
    EXPECT_EQ(personality.min_active_between_reviews, 1200000.0);
    const auto aside = set_aside(folder.path(), "personality.json");
    if (c.logged.empty()) {
      EXPECT_TRUE(aside.empty() && log.empty()) << c.file;
      continue;
    }
    ASSERT_EQ(aside.size(), 1u) << c.file;
    ASSERT_EQ(log.size(), 1u) << c.file;
    // rfind at position 0 checks that the line starts with the path and the case's text; the
    // parser's own detail after it is not checked.
    EXPECT_EQ(log[0].rfind("Native load: " + (folder.path() / "personality.json").string() + c.logged, 0), 0u)
        << log[0];
    // The line names the exact set-aside path and ends with a newline.
    EXPECT_TRUE(log[0].ends_with("; kept as " + aside[0].string() + "\n")) << log[0];
  }

  test::ConversationTempDir folder;
  // Evidence is read entry by entry and field by field: the bare 7 is dropped, a string "at" reads
  // as 0, a missing kind as empty and a numeric id as empty, so two of the three entries survive.
  write_file(folder.path() / "personality.json",
             R"({"evidence":[{"id":"e1","at":"soon"},7,{"id":2,"kind":"play","text":"fetch","at":12.5}]})");
  const TraitEngine personality = load_personality(folder.path().string(), ignore_log);
  ASSERT_EQ(personality.evidence.size(), 2u);
  EXPECT_EQ(personality.evidence[0].id, u"e1");
  EXPECT_EQ(personality.evidence[0].at, 0);
  EXPECT_EQ(personality.evidence[0].kind, u"");
  EXPECT_EQ(personality.evidence[1].id, u"") << "a mistyped id reads as empty";
  EXPECT_EQ(personality.evidence[1].kind, u"play");
  EXPECT_EQ(personality.evidence[1].at, 12.5);

  // A FIFO in the file's place is refused, as something that is there but cannot be read, without
  // waiting for a writer.
  test::ConversationTempDir fifo_folder;
  ASSERT_TRUE(test::make_fifo(fifo_folder.path() / "personality.json"));
  EXPECT_THROW(load_personality(fifo_folder.path().string(), ignore_log), platform::UnreadableStateFile);
}

TEST(JarStateFiles, PersonalityTextKeepsItsOrder) {
  // An engine built from two empty arguments writes a null state and an empty evidence list.
  TraitEngine personality({}, {});
  EXPECT_EQ(personality_json_text(personality), R"({"state":null,"evidence":[]})");
  // ordered_json keeps insertion order, so z stays before a at both levels of the written text.
  personality.state = nlohmann::ordered_json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  // Only id, at, kind and text are written for evidence; the trailing 7 in this entry does not
  // appear in the text.
  personality.evidence.push_back({u"e1", 1.5, u"play", u"fetch", 7});
  EXPECT_EQ(personality_json_text(personality),
            R"({"state":{"z":1,"a":{"y":2,"b":3}},"evidence":[{"id":"e1","at":1.5,"kind":"play","text":"fetch"}]})");

  test::ConversationTempDir folder;
  write_file(folder.path() / "personality.json", personality_json_text(personality));
  // The engine completes a stored state when it reads it; what it then writes reads back unchanged.
  const TraitEngine back = load_personality(folder.path().string(), ignore_log);
  ASSERT_EQ(back.evidence.size(), 1u);
  EXPECT_EQ(back.evidence[0].text, u"fetch");
  EXPECT_TRUE(back.state.is_object());
  write_file(folder.path() / "personality.json", personality_json_text(back));
  // A load of the engine's own output writes identical text, so the completion on reading settles
  // after one pass.
  EXPECT_EQ(personality_json_text(load_personality(folder.path().string(), ignore_log)), personality_json_text(back));
}

// init_personality puts every field set below back to its start value: null state, empty block
// text and evidence, sequence 1 and the 1200000 review interval.
TEST(JarStateFiles, InitPersonalityResets) {
  TraitEngine personality({}, {});
  personality.state = nlohmann::ordered_json::object();
  personality.block_text = u"bold";
  personality.evidence.push_back({});
  personality.next_sequence = 9;
  personality.min_active_between_reviews = 5;
  init_personality(personality);
  EXPECT_TRUE(personality.state.is_null());
  EXPECT_TRUE(personality.block_text.empty());
  EXPECT_TRUE(personality.evidence.empty());
  EXPECT_EQ(personality.next_sequence, 1u);
  EXPECT_EQ(personality.min_active_between_reviews, 1200000.0);
}

}  // namespace
}  // namespace pimlet
