/*
 * Tests the memories file. read_memories_file turns JSON text into MemoryRecord values,
 * memories_json_text writes records back as JSON with sorted keys, and load_memories_file reads
 * the file from disk. Three failure kinds are pinned. UnsupportedMemoryFile covers a wrong version
 * or shape and files that cannot be read as plain files. nlohmann::json::type_error covers wrongly
 * typed members, and JsonParseError covers malformed text. The on-disk tests use a fixture that
 * gives each test its own temporary folder and removes it afterwards.
 */
#include "memory/memories_file.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/member_reads.h"
#include "tests/support/hostile_local.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

using ::testing::HasSubstr;

std::string one_record(const std::string& members) {
  // Builds a version 1 file with one record whose key and text are fixed. members is spliced in
  // before the record's closing brace, so it must be empty or begin with a comma.
  return R"({"version":1,"records":[{"key":"human:name","text":"I am Ada")" + members + "}]}";
}

// Only version 1 with a "records" array is accepted. The version is read as a 32-bit integer, so
// true reads as 1, 1.9 truncates to 1, and 4294967297 = 2^32 + 1 keeps low bits 1.
TEST(MemoriesFile, FileShapesAndVersions) {
  struct Case {
    const char* text;
    int records;  // -1: refused as unsupported
  } cases[] = {
      {R"({"version":1,"records":[]})", 0},
      {R"({"version":2,"records":[]})", -1},
      {R"({"records":[]})", -1},
      {R"({"version":1})", -1},
      {R"({"version":1,"records":{}})", -1},
      {R"({"version":true,"records":[{"key":"k","text":"t"}]})", 1},
      {R"({"version":1.9,"records":[{"key":"k","text":"t"}]})", 1},
      {R"({"version":4294967297,"records":[]})", 0},  // integers keep their low 32 bits
      // Elements without string key and text are dropped; the others are still read.
      {R"({"version":1,"records":[{"key":"k"},{"key":null,"text":"t"},3,"x",[],{"key":"a","text":"b"}]})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Refusal must come as UnsupportedMemoryFile with this exact message; any other exception
    // escapes the test and fails it.
    if (c.records < 0) {
      try {
        read_memories_file(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const UnsupportedMemoryFile& error) {
        EXPECT_STREQ(error.what(), "Unsupported memory file; refusing to replace it.");
      }
    } else {
      EXPECT_EQ(read_memories_file(c.text).size(), static_cast<std::size_t>(c.records));
    }
  }
}

// Integer members truncate toward zero (4.9 → 4, -2.5 → -2), and booleans read as 1 and 0.
// Floating values beyond int32 clamp to its limits. 2147483648 = 2^31 is an integer, so it keeps
// its low 32 bits and reads as -2147483648. The 23-digit value is too large for a 64-bit integer,
// is read as floating and clamps. The "at" member stays a double.
TEST(MemoriesFile, IntegerAndNumberMembers) {
  struct Case {
    const char* members;
    std::int32_t importance;
    double at;
    std::int32_t revision;
  } cases[] = {
      {"", 0, 0, 0},
      {R"(,"importance":4.9)", 4, 0, 0},
      {R"(,"importance":-2.5)", -2, 0, 0},
      {R"(,"importance":true,"revision":false)", 1, 0, 0},
      {R"(,"importance":1e300)", 2147483647, 0, 0},
      {R"(,"importance":-1e300)", -2147483648, 0, 0},
      {R"(,"importance":99999999999999999999999)", 2147483647, 0, 0},
      {R"(,"importance":2147483648)", -2147483648, 0, 0},
      {R"(,"revision":3,"at":1700000000000)", 0, 1700000000000.0, 3},
      {R"(,"at":12.5)", 0, 12.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const auto records = read_memories_file(one_record(c.members));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].importance, c.importance);
    EXPECT_EQ(records[0].at, c.at);
    EXPECT_EQ(records[0].revision, c.revision);
  }
}

// Numeric members are never coerced from strings (not even "4") or from null. A top-level array or
// string fails at the first value() lookup, before any record is read.
TEST(MemoriesFile, WronglyTypedMembersFailTheWholeRead) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {one_record(R"(,"importance":"x")"), "type must be number, but is string"},
      {one_record(R"(,"importance":"4")"), "type must be number, but is string"},
      {one_record(R"(,"importance":null)"), "type must be number, but is null"},
      {one_record(R"(,"at":true)"), "type must be number, but is boolean"},
      {one_record(R"(,"recallOrder":[])"), "type must be number, but is array"},
      {one_record(R"(,"revision":{})"), "type must be number, but is object"},
      {R"([{"version":1}])", "cannot use value() with array"},
      {R"("memories")", "cannot use value() with string"},
      {R"({"version":"1","records":[]})", "type must be number, but is string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_memories_file(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::type_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
}

TEST(MemoriesFile, TextMembersOfOtherKindsReadEmpty) {
  // Text members of any other JSON type read as empty strings. Non-string tag elements become
  // empty entries in their own slots, so the tag count stays 4.
  const auto records = read_memories_file(
      one_record(R"(,"sourceId":7,"id":null,"kind":[],"feeling":{},"thread":"t\u00e9","tags":["a",1,null,"b"])"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sourceId, u"");
  EXPECT_EQ(records[0].id, u"");
  EXPECT_EQ(records[0].kind, u"");
  EXPECT_EQ(records[0].feeling, u"");
  EXPECT_EQ(records[0].thread, u"t\u00e9");
  EXPECT_EQ(records[0].tags, (std::vector<std::u16string>{u"a", u"", u"", u"b"}));
  EXPECT_EQ(records[0].text, u"I am Ada");
}

TEST(MemoriesFile, HostileTextIsRefusedNotCrashed) {
  // Nesting 100000 arrays deep must be refused by the parser rather than overflow the stack.
  const std::string deep = R"({"version":1,"records":[{"key":"k","text":"t","tags":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}]}";
  // The cases are empty text, truncated objects, bytes that are not valid UTF-8, deep nesting, and
  // a number too large for a double; each must end in JsonParseError.
  const std::string cases[] = {"", "{", R"({"version":1,"records":[)", "\xff\xfe", deep, one_record(R"(,"at":1e400)")};
  for (const std::string& text : cases) {
    // Only the first 40 characters are traced, because the deep case is over 200000 characters
    // long.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THROW(read_memories_file(text), JsonParseError);
  }
}

// Fills the members shared by every source; id, thread, tags, recallOrder, revision and the rest
// keep their defaults.
MemoryRecord make(std::u16string key, std::u16string text, std::u16string kind, std::u16string source,
                  std::u16string source_id, std::int32_t importance, double at) {
  MemoryRecord record;
  record.key = std::move(key);
  record.text = std::move(text);
  record.kind = std::move(kind);
  record.source = std::move(source);
  record.sourceId = std::move(source_id);
  record.importance = importance;
  record.at = at;
  return record;
}

TEST(MemoriesFile, WrittenTextIsExactAndReadsBack) {
  std::vector<MemoryRecord> records;
  records.push_back(make(u"human:name", u"My name is Zo\u00eb", u"fact", u"human", u"", 5, 1.5));
  records.push_back(make(u"world:ball", u"I chased the \"ball\"", u"episode", u"world", u"", 2, 2));
  MemoryRecord story = make(u"backstory:red-kite", u"A kite \U0001F43E", u"lore", u"backstory", u"summoning:x", 2, 3);
  story.id = u"red-kite";
  story.thread = u"friends";
  story.intention = u"laugh";
  story.feeling = u"warm";
  story.tags = {u"kite", u"boy"};
  records.push_back(story);
  MemoryRecord recalled = story;
  recalled.recallOrder = 4;
  recalled.revision = 2;
  recalled.tags.clear();
  records.push_back(recalled);
  // Fields only a story keeps are not written for other sources.
  MemoryRecord world_with_extras = make(u"world:x", u"x", u"episode", u"world", u"turn:1", 2, 0);
  world_with_extras.id = u"lost";
  world_with_extras.recallOrder = 9;
  records.push_back(world_with_extras);

  // Expected text has keys sorted alphabetically, doubles written with ".0" (at 2 → 2.0,
  // recallOrder 4 → 4.0) and non-ASCII text as raw UTF-8. Zero revision and recallOrder are
  // omitted, and cleared tags still write []. The empty sourceId is written for the human record
  // but omitted for world. The world record also loses its id and recallOrder.
  const std::string text = memories_json_text(records);
  EXPECT_EQ(
      text,
      R"({"records":[)"
      R"({"at":1.5,"importance":5,"key":"human:name","kind":"fact","source":"human","sourceId":"","text":"My name is Zoë"},)"
      R"({"at":2.0,"importance":2,"key":"world:ball","kind":"episode","source":"world","text":"I chased the \"ball\""},)"
      R"({"at":3.0,"feeling":"warm","id":"red-kite","importance":2,"intention":"laugh","key":"backstory:red-kite","kind":"lore","source":"backstory","sourceId":"summoning:x","tags":["kite","boy"],"text":"A kite 🐾","thread":"friends"},)"
      R"({"at":3.0,"feeling":"warm","id":"red-kite","importance":2,"intention":"laugh","key":"backstory:red-kite","kind":"lore","recallOrder":4.0,"revision":2,"source":"backstory","sourceId":"summoning:x","tags":[],"text":"A kite 🐾","thread":"friends"},)"
      R"({"at":0.0,"importance":2,"key":"world:x","kind":"episode","source":"world","sourceId":"turn:1","text":"x"}],"version":1})");

  const auto back = read_memories_file(text);
  ASSERT_EQ(back.size(), records.size());
  // The first four records must read back unchanged; the fifth is checked separately because its
  // story-only fields were never written.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].key, records[i].key);
    EXPECT_EQ(back[i].text, records[i].text);
    EXPECT_EQ(back[i].kind, records[i].kind);
    EXPECT_EQ(back[i].source, records[i].source);
    EXPECT_EQ(back[i].sourceId, records[i].sourceId);
    EXPECT_EQ(back[i].importance, records[i].importance);
    EXPECT_EQ(back[i].at, records[i].at);
    EXPECT_EQ(back[i].id, records[i].id);
    EXPECT_EQ(back[i].feeling, records[i].feeling);
    EXPECT_EQ(back[i].recallOrder, records[i].recallOrder);
    EXPECT_EQ(back[i].revision, records[i].revision);
    EXPECT_EQ(back[i].tags, records[i].tags);
  }
  EXPECT_EQ(back[4].id, u"");
  EXPECT_EQ(back[4].recallOrder, 0);
}

class MemoriesFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's address and the test name make the folder unique per test, and removing it
    // first clears leftovers from an earlier aborted run.
    folder_ = std::filesystem::temp_directory_path() /
              ("pimlet-memories-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path file() const { return folder_ / "memories.json"; }
  // The temporary stream truncates the file and closes at the end of the statement, so the bytes
  // are on disk before the next load.
  void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }

  std::filesystem::path folder_;
};

TEST_F(MemoriesFileOnDisk, MissingOrEmptyGivesNoRecords) {
  // A file that does not exist and a zero-byte file both load as no records rather than as an
  // error.
  EXPECT_TRUE(load_memories_file(file()).empty());
  write("");
  EXPECT_TRUE(load_memories_file(file()).empty());
  write(R"({"version":1,"records":[{"key":"k","text":"t"}]})");
  EXPECT_EQ(load_memories_file(file()).size(), 1u);
}

TEST_F(MemoriesFileOnDisk, WhatCannotBeReadIsRefusedAndKept) {
  ASSERT_TRUE(test::make_fifo(file()));
  // The FIFO, the directory and the oversized file are each refused with UnsupportedMemoryFile and
  // left in place; only the readable file with bad JSON reaches the parser.
  EXPECT_THROW(load_memories_file(file()), UnsupportedMemoryFile);  // returns without waiting for a writer
  EXPECT_TRUE(std::filesystem::is_fifo(file()));
  std::filesystem::remove(file());

  std::filesystem::create_directory(file());
  EXPECT_THROW(load_memories_file(file()), UnsupportedMemoryFile);
  std::filesystem::remove(file());

  write(std::string(kMemoriesFileLimit + 1, ' '));
  EXPECT_THROW(load_memories_file(file()), UnsupportedMemoryFile);
  // The size limit is checked before parsing, so kMemoriesFileLimit + 1 blanks are refused and the
  // file keeps its exact size.
  EXPECT_EQ(std::filesystem::file_size(file()), kMemoriesFileLimit + 1);

  write("{broken");
  EXPECT_THROW(load_memories_file(file()), JsonParseError);
}

}  // namespace
}  // namespace pimlet
