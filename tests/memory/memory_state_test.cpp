/*
 * Tests memory_options, which reads memories.json and memory-state.json from a folder into the
 * options a CachedMemoryStore starts from. Missing or empty files give empty records and state. A
 * file that cannot be taken makes the load throw: another version, a FIFO, a directory, or an
 * oversized or malformed state. Each such case checks that the file on disk is left byte for byte
 * as it was. The fixture gives each test its own temporary folder and removes it afterwards.
 */
#include "memory/memory_state.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "memory/memories_file.h"
#include "tests/support/hostile_local.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

class MemoryOptionsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the fixture's address and the test name, so tests running at once do
    // not share a folder. Anything left from an earlier run is removed first.
    folder_ = std::filesystem::temp_directory_path() /
              ("pimlet-memory-state-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path memories() const { return folder_ / "memories.json"; }
  std::filesystem::path state() const { return folder_ / "memory-state.json"; }
  // Binary mode keeps the bytes exactly as given, with no newline translation.
  static void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path folder_;
};

TEST_F(MemoryOptionsOnDisk, FixedFields) {
  // An empty path reads no files. The seed is UTF-8 and comes back as UTF-16, so the two-byte é
  // becomes one unit.
  const CachedMemoryStore::CachedOptions options = memory_options({}, "seed-\xC3\xA9");
  EXPECT_EQ(options.cap, 160u);
  EXPECT_TRUE(options.backstory_seeding);
  EXPECT_EQ(options.seed_text, u"seed-\u00e9");
  EXPECT_TRUE(options.records.empty());
  EXPECT_TRUE(options.memory_state_text.empty());
  // A hundred draws check that the random source stays within [0, 1).
  for (int i = 0; i < 100; ++i) {
    const double value = options.random();
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
  }
  const double now = options.clock();
  EXPECT_GT(now, 1.6e12);  // milliseconds since 1970, not seconds
  // The clock returns whole milliseconds, with no fraction.
  EXPECT_EQ(now, static_cast<double>(static_cast<std::int64_t>(now)));
}

TEST_F(MemoryOptionsOnDisk, ReadsBothFiles) {
  CachedMemoryStore::CachedOptions none = memory_options(folder_, "s");
  EXPECT_TRUE(none.records.empty());
  EXPECT_TRUE(none.memory_state_text.empty());

  // Empty files count as absent, not as broken JSON.
  write(memories(), "");
  write(state(), "");
  EXPECT_TRUE(memory_options(folder_, "s").records.empty());

  write(memories(),
        R"({"version":1,"records":[{"key":"human:name","text":"I am Ada","source":"human","kind":"fact"}]})");
  write(state(), R"({"topic":"boats"})");
  CachedMemoryStore store(memory_options(folder_, "s"));
  EXPECT_EQ(store.topic, u"boats");
  // The one record from the memories file reaches the store and is among the saved memories.
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].key, u"human:name");
}

TEST_F(MemoryOptionsOnDisk, WhatCannotBeTakenStopsTheStoreAndIsKept) {
  write(memories(), R"({"version":2,"records":[]})");
  EXPECT_THROW(CachedMemoryStore(memory_options(folder_, "s")), UnsupportedMemoryFile);
  EXPECT_EQ(read(memories()), R"({"version":2,"records":[]})");
  std::filesystem::remove(memories());

  ASSERT_TRUE(test::make_fifo(state()));
  EXPECT_THROW(memory_options(folder_, "s"), UnsupportedMemoryFile);  // returns without waiting for a writer
  EXPECT_TRUE(std::filesystem::is_fifo(state()));
  std::filesystem::remove(state());

  std::filesystem::create_directory(state());
  EXPECT_THROW(memory_options(folder_, "s"), UnsupportedMemoryFile);
  std::filesystem::remove(state());

  // One byte over kMemoryStateFileLimit is refused, and the file keeps its size.
  write(state(), std::string(kMemoryStateFileLimit + 1, ' '));
  EXPECT_THROW(memory_options(folder_, "s"), UnsupportedMemoryFile);
  EXPECT_EQ(std::filesystem::file_size(state()), kMemoryStateFileLimit + 1);

  // A cut-off object and 5000 nested arrays both fail as JSON parse errors, and neither file is
  // rewritten.
  for (const std::string& broken : {std::string("{\"topic\":"), std::string(5000, '[') + std::string(5000, ']')}) {
    write(state(), broken);
    EXPECT_THROW(CachedMemoryStore(memory_options(folder_, "s")), JsonParseError);
    EXPECT_EQ(read(state()), broken);
  }
}

// A start refused over a memory file says which file it keeps and what is wrong with it.
TEST_F(MemoryOptionsOnDisk, ARefusalNamesTheFileAndTheReason) {
  const struct {
    const char* name;
    bool state_file;  // else memories.json
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"another version", false, R"({"version":2,"records":[]})", "Unsupported memory file; refusing to replace it."},
      {"cut short", false, R"({"version":1,"records":[)", "Invalid JSON: "},
      {"a wrong type", false, R"({"version":"1","records":[]})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {"too large", true, std::string(kMemoryStateFileLimit + 1, ' '),
       "Unreadable memory state file; refusing to replace it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = c.state_file ? state() : memories();
    write(file, c.bytes);
    try {
      memory_options(folder_, "s");
      ADD_FAILURE() << "taken";
    } catch (const std::exception& error) {
      const std::string message = error.what();
      // rfind at position 0 returns 0 only when the message starts with the path, ": " and the
      // reason. For cut-short JSON, only the "Invalid JSON: " prefix is fixed.
      EXPECT_EQ(message.rfind(file.string() + ": " + c.reason, 0), 0u) << message;
      // Whatever the reason, the message ends by saying the file will not be replaced.
      EXPECT_TRUE(message.ends_with("; refusing to replace it.")) << message;
    }
    EXPECT_EQ(read(file), c.bytes);
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace pimlet
