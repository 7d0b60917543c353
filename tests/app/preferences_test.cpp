/*
 * Tests Preferences::load and save against a real preferences.json in a temporary folder for each
 * test, checking what load reads, logs and marks dirty, and what save writes back. A typical test
 * writes raw bytes with write(), loads them, and may change values through set_flag, set_quality
 * or set_model_profile. It then saves and reads the file back. The fixture's helpers also look for
 * the ".tmp" file that save writes beside the target before its final move, and for the ".bad"
 * copy kept of an unreadable file.
 */
#include "app/preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/process.h"
#include "tests/support/hostile_local.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

// {"deep": {"deep": ... {}}}, `levels` objects in all.
std::string nested_object(int levels) {
  std::string text;
  // For levels 3 the loop runs for i = 1 and 2, giving two openers, then "{}", then two closers:
  // {"deep": {"deep": {}}}. levels is expected to be at least 1, since levels - 1 is cast to
  // size_t.
  for (int i = 1; i < levels; ++i) text += "{\"deep\": ";
  text += "{}";
  text += std::string(static_cast<std::size_t>(levels - 1), '}');
  return text;
}

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joining the process id with the running test's name keeps parallel processes and successive
    // tests apart. remove_all first clears whatever an earlier run with the same name left behind.
    dir_ = fs::temp_directory_path() / ("pimlet-prefs-" + std::to_string(platform::current_process_id()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "preferences.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode writes the bytes unchanged, so cases such as invalid UTF-8 or an empty string
  // reach load exactly. The temporary stream closes at the end of the statement, before load opens
  // the file.
  void write(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
  std::string read() const { return read(file_); }
  std::string read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator stop the line from being parsed as a
    // function declaration.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A ".tmp" file still present after save returns means the temporary file was left behind.
  bool temp_left() const { return fs::exists(file_.string() + ".tmp"); }
  fs::path bad_file() const { return file_.string() + ".bad"; }

  fs::path dir_;
  fs::path file_;
};

// Every case must log the same single line, be marked dirty, and give the defaults: microphone on,
// always-on-top off, quality "medium".
TEST_F(PreferencesTest, BrokenFilesGiveTheDefaultsAndAreReplacedAtTheNextSave) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"array", "[]"},
      {"empty", ""},
      {"number", "42"},
      {"string", "\"alwaysOnTop\""},
      {"cut short", "{\"alwaysOnTop\": true"},
      {"invalid UTF-8", "{\"a\": \"\xFF\"}"},
      // Writing these back would recurse once per level.
      {"nested 200,000 deep", std::string(200000, '[') + std::string(200000, ']')},
      {"an object 65 deep", nested_object(65)},
      {"an object holding 200,000 levels", "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}"},
  };
  for (const auto& c : cases) {
    write(c.bytes);
    ::testing::internal::CaptureStderr();
    Preferences prefs = Preferences::load(file_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Comparing the whole captured text means load logs exactly once, with no extra message for
    // deep nesting.
    EXPECT_EQ(log, "Native preview: preferences.json is not a JSON object; using default preferences\n") << c.name;
    EXPECT_TRUE(prefs.dirty) << c.name;
    EXPECT_TRUE(prefs.microphone_enabled()) << c.name;
    EXPECT_FALSE(prefs.always_on_top()) << c.name;
    EXPECT_EQ(prefs.quality(), "medium") << c.name;
    EXPECT_TRUE(prefs.save()) << c.name;
    // The default document is empty, so the first save writes "{}" and a newline over the broken
    // bytes, with no value set beforehand.
    EXPECT_EQ(read(), "{}\n") << c.name << ": rewritten though nothing changed";
    EXPECT_FALSE(temp_left()) << c.name;
    // What the user wrote is kept once, beside it; later saves leave that copy alone.
    EXPECT_TRUE(read(bad_file()) == c.bytes) << c.name;
    prefs.set_flag("alwaysOnTop", true);
    EXPECT_TRUE(prefs.save()) << c.name;
    // The file is now valid, so this load is clean. Its save below must still leave the .bad copy
    // holding the original broken bytes.
    Preferences again = Preferences::load(file_);
    again.set_flag("audioMuted", true);
    EXPECT_TRUE(again.save()) << c.name;
    EXPECT_TRUE(read(bad_file()) == c.bytes) << c.name;
    // Removed so that the next case starts without a .bad copy.
    fs::remove(bad_file());
  }
}

// This pairs with the 65-level case above: 64 nested objects still load silently and without being
// marked dirty.
TEST_F(PreferencesTest, SixtyFourLevelsAreStillAFile) {
  write(nested_object(64));
  ::testing::internal::CaptureStderr();
  Preferences prefs = Preferences::load(file_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(prefs.dirty);
  prefs.set_flag("textInput", true);
  EXPECT_TRUE(prefs.save());
  EXPECT_TRUE(Preferences::load(file_).text_input());
  // The reloaded "deep" member holds the remaining 63 levels, so matching it shows that the whole
  // subtree survived the rewrite.
  EXPECT_EQ(Preferences::load(file_).document["deep"], prefs.document["deep"]);
  EXPECT_FALSE(fs::exists(bad_file()));
}

// Both cases must yield clean, empty defaults: not dirty, microphone on, and an empty document.
TEST_F(PreferencesTest, WhatIsNotARegularFileGivesTheDefaultsWithoutWaiting) {
  const struct {
    const char* name;
    bool fifo;  // else a folder
  } cases[] = {{"a FIFO nobody writes to", true}, {"a folder", false}};
  for (const auto& c : cases) {
    // remove_all clears either a FIFO or a folder left by the previous case.
    fs::remove_all(file_);
    if (c.fifo) {
      ASSERT_TRUE(test::make_fifo(file_)) << c.name;
    } else {
      fs::create_directories(file_);
    }
    // In a child, so a load that waits on the FIFO ends the test instead of hanging it.
    const auto result = test::run_in_child(
        [&] {
          Preferences prefs = Preferences::load(file_);
          return !prefs.dirty && prefs.microphone_enabled() && prefs.document.empty() ? 0 : 1;
        },
        5000);
    // Only an engaged 0 passes; the child returns 1 when load gave anything other than clean
    // defaults.
    EXPECT_EQ(result, std::optional<int>(0)) << c.name;
  }
  fs::remove_all(file_);
}

TEST_F(PreferencesTest, MissingFileGivesDefaultsSilentlyAndWritesNothing) {
  ::testing::internal::CaptureStderr();
  Preferences prefs = Preferences::load(file_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(prefs.dirty);
  EXPECT_FALSE(prefs.always_on_top());
  EXPECT_FALSE(prefs.audio_muted());
  EXPECT_TRUE(prefs.microphone_enabled());
  EXPECT_FALSE(prefs.text_input());
  EXPECT_EQ(prefs.quality(), "medium");
  EXPECT_FALSE(prefs.has_quality());
  EXPECT_FALSE(prefs.jar_window_frame().has_value());
  // Nothing is dirty, so save returns true without creating the file.
  EXPECT_TRUE(prefs.save());
  EXPECT_FALSE(fs::exists(file_));
}

// Each member holds a value of another JSON type. 1, 0 and "yes" are not booleans, so those flags
// keep their defaults. "ultra" is not an accepted name, so quality() answers "medium" while
// has_quality() is true. None of this marks the preferences dirty.
TEST_F(PreferencesTest, ReadsEachMemberOnlyWithItsOwnType) {
  write(R"({"alwaysOnTop": true, "audioMuted": 1, "microphoneEnabled": 0, "textInput": "yes", "quality": "ultra"})");
  const Preferences prefs = Preferences::load(file_);
  EXPECT_FALSE(prefs.dirty);
  EXPECT_TRUE(prefs.always_on_top());
  EXPECT_FALSE(prefs.audio_muted());
  EXPECT_TRUE(prefs.microphone_enabled()) << "the number 0 is not a boolean";
  EXPECT_FALSE(prefs.text_input());
  EXPECT_EQ(prefs.quality(), "medium");
  EXPECT_TRUE(prefs.has_quality());
  // Each of the three accepted names is read back as written.
  for (const char* q : {"low", "medium", "high"}) {
    write(std::string(R"({"quality": ")") + q + "\"}");
    EXPECT_EQ(Preferences::load(file_).quality(), q);
  }
}

TEST_F(PreferencesTest, WritesChangeOnlyWhatDiffersAndKeepUnknownMembersInPlace) {
  const std::string original = R"({"microphoneEnabled":0,"mine":{"keep":[1,2]},"alwaysOnTop":true,"quality":"low"})";
  write(original);
  Preferences prefs = Preferences::load(file_);
  prefs.set_flag("alwaysOnTop", true);  // the value already stored
  prefs.set_quality("low");
  prefs.set_quality("ultra");      // not a quality: ignored
  prefs.set_model_profile("E4B");  // not a profile: ignored
  // None of the four calls above changed anything, so save below must leave the compact one-line
  // file byte for byte.
  EXPECT_FALSE(prefs.dirty);
  EXPECT_TRUE(prefs.save());
  EXPECT_EQ(read(), original) << "a valid file is not rewritten while nothing changed";

  prefs.set_flag("microphoneEnabled", false);  // replaces the number in its place
  prefs.set_quality("high");
  prefs.set_model_profile("e4b");  // appended
  EXPECT_TRUE(prefs.dirty);
  EXPECT_TRUE(prefs.save());
  // A successful save clears dirty.
  EXPECT_FALSE(prefs.dirty);
  EXPECT_FALSE(temp_left());
  // The rewrite uses two-space indentation and a trailing newline. It keeps the unknown "mine"
  // member and the loaded member order, puts a boolean where microphoneEnabled's number was, and
  // appends modelProfile at the end.
  EXPECT_EQ(read(),
            "{\n"
            "  \"microphoneEnabled\": false,\n"
            "  \"mine\": {\n"
            "    \"keep\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"alwaysOnTop\": true,\n"
            "  \"quality\": \"high\",\n"
            "  \"modelProfile\": \"e4b\"\n"
            "}\n");
  const Preferences again = Preferences::load(file_);
  EXPECT_FALSE(again.microphone_enabled());
  EXPECT_EQ(again.quality(), "high");
  EXPECT_EQ(again.document["modelProfile"], "e4b");
}

TEST_F(PreferencesTest, NonAsciiIsWrittenAsUtf8) {
  write("{\"name\": \"Pimlet \\u00e9t\\u00e9\"}");
  Preferences prefs = Preferences::load(file_);
  prefs.set_flag("textInput", true);
  ASSERT_TRUE(prefs.save());
  EXPECT_EQ(read(), "{\n  \"name\": \"Pimlet \xC3\xA9t\xC3\xA9\",\n  \"textInput\": true\n}\n");
}

// Values are rounded half away from zero: 1.5 gives 2, -2.5 gives -3, and 299.5 gives 300. dpi
// falls back to 96 when missing, not a number, or out of range: 47.4 falls back, while 47.5 rounds
// to 48. 1920 is kept and 2000 is not. maximized must be a boolean. A width that rounds to 0, a
// negative height, x at 1e10, a string or missing coordinate, or an array gives no frame.
TEST_F(PreferencesTest, SavedFrameRules) {
  const struct {
    const char* frame;
    bool present;
    win::FrameRecord expected;
  } cases[] = {
      {R"({"x":10,"y":-20,"width":300,"height":400,"dpi":144,"maximized":true})", true, {10, -20, 300, 400, 144, true}},
      {R"({"x":1.5,"y":-2.5,"width":299.5,"height":400.4})",
       true,
       {2, -3, 300, 400, 96, false}},  // halves away from zero
      {R"({"x":0,"y":0,"width":300,"height":400,"dpi":2000})", true, {0, 0, 300, 400, 96, false}},
      {R"({"x":0,"y":0,"width":300,"height":400,"dpi":47.4})", true, {0, 0, 300, 400, 96, false}},
      {R"({"x":0,"y":0,"width":300,"height":400,"dpi":47.5})", true, {0, 0, 300, 400, 48, false}},
      {R"({"x":0,"y":0,"width":300,"height":400,"dpi":1920})", true, {0, 0, 300, 400, 1920, false}},
      {R"({"x":0,"y":0,"width":300,"height":400,"dpi":"144","maximized":1})", true, {0, 0, 300, 400, 96, false}},
      {R"({"x":-1e9,"y":1e9,"width":1,"height":1})", true, {-1000000000, 1000000000, 1, 1, 96, false}},
      {R"({"x":0,"y":0,"width":0.4,"height":400})", false, {}},
      {R"({"x":0,"y":0,"width":300,"height":-1})", false, {}},
      {R"({"x":1e10,"y":0,"width":300,"height":400})", false, {}},
      {R"({"x":"0","y":0,"width":300,"height":400})", false, {}},
      {R"({"y":0,"width":300,"height":400})", false, {}},
      {R"([0,0,300,400])", false, {}},
  };
  for (const auto& c : cases) {
    // Each case is the only member of the document, so the load sees that frame alone.
    write(std::string(R"({"jarWindowFrame":)") + c.frame + "}");
    const auto frame = Preferences::load(file_).jar_window_frame();
    // ASSERT ends the test on a presence mismatch, before the field checks dereference frame.
    ASSERT_EQ(frame.has_value(), c.present) << c.frame;
    if (!frame) continue;
    EXPECT_EQ(frame->x, c.expected.x) << c.frame;
    EXPECT_EQ(frame->y, c.expected.y) << c.frame;
    EXPECT_EQ(frame->width, c.expected.width) << c.frame;
    EXPECT_EQ(frame->height, c.expected.height) << c.frame;
    EXPECT_EQ(frame->dpi, c.expected.dpi) << c.frame;
    EXPECT_EQ(frame->maximized, c.expected.maximized) << c.frame;
  }
}

// In both cases save, after set_flag has made the preferences dirty, must return false, log one
// line naming the failing step, and stay dirty.
TEST_F(PreferencesTest, FailedSavesKeepTheOldFileAndLeaveNoTemporaryFile) {
  const std::string original = R"({"alwaysOnTop":false})";
  const struct {
    const char* name;
    bool block_temp;    // a folder where the temporary file should go: creating it fails
    bool block_target;  // the file's name taken by a folder: the final move fails
    const char* log;
  } cases[] = {
      {"create", true, false, "Native preview: preferences not saved (create 21)\n"},
      {"replace", false, true, "Native preview: preferences not saved (replace 21)\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file_);
    // Clears folders that the previous case left at the target name and at the ".tmp" name.
    fs::remove_all(file_.string() + ".tmp");
    if (c.block_target) {
      // A folder at the target name makes load give defaults and makes the final move onto it
      // fail. The inner folder lets the test confirm afterwards that this folder was left as it
      // was.
      fs::create_directories(file_ / "inside");
    } else {
      write(original);
    }
    if (c.block_temp) fs::create_directories(file_.string() + ".tmp");
    Preferences prefs = Preferences::load(file_);
    prefs.set_flag("alwaysOnTop", true);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(prefs.save()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
    EXPECT_TRUE(prefs.dirty) << c.name << ": the next save tries again";
    if (c.block_target) {
      EXPECT_TRUE(fs::is_directory(file_ / "inside")) << c.name;
      // Here the temporary file was created before the move failed, so save must remove it.
      EXPECT_FALSE(temp_left()) << c.name;
    } else {
      EXPECT_EQ(read(), original) << c.name;
      EXPECT_TRUE(fs::is_directory(file_.string() + ".tmp")) << c.name << ": not ours to delete";
    }
  }
}

}  // namespace
}  // namespace pimlet
