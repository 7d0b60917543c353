#include "platform/regular_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/conversation_doubles.h"
#include "tests/support/state_file_fault.h"

namespace pimlet::platform {
namespace {

namespace fs = std::filesystem;

// Missing is the only case a caller may start afresh from; everything else that cannot be read whole
// must stop it, naming the file, before a save writes over the user's state.
TEST(ReadStateFile, OnlyAMissingFileReadsAsNothing) {
  test::ConversationTempDir folder;
  const fs::path dir = folder.path();
  std::ofstream(dir / "state.json") << "{\"a\":1}";
  std::ofstream(dir / "empty.json");
  std::ofstream(dir / "big.json") << std::string(65, 'x');
  std::ofstream(dir / "plain") << "x";
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);

  const struct {
    fs::path path;
    std::optional<std::string> bytes;  // nothing: missing
    const char* reason;                // set: refused with this reason
  } cases[] = {
      {dir / "state.json", "{\"a\":1}", nullptr},
      {dir / "empty.json", "", nullptr},
      {dir / "missing.json", std::nullopt, nullptr},
      {dir / "no-folder" / "state.json", std::nullopt, nullptr},
      {dir / "plain" / "state.json", std::nullopt, nullptr},
      {dir / "folder.json", std::nullopt, "not a readable regular file"},
      {dir / "fifo.json", std::nullopt, "not a readable regular file"},  // refused without waiting for a writer
      {dir / "big.json", std::nullopt, "not a readable regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (c.reason == nullptr) {
      EXPECT_EQ(read_state_file(c.path, 64), c.bytes);
      continue;
    }
    try {
      read_state_file(c.path, 64);
      ADD_FAILURE() << "read";
    } catch (const UnreadableStateFile& error) {
      EXPECT_EQ(std::string(error.what()),
                "Unreadable state file " + c.path.string() + " (" + c.reason + "); refusing to replace it.");
    }
  }
}

TEST(ReadStateFile, AFailingOpenIsRefusedWithItsReason) {
  test::ConversationTempDir folder;
  std::ofstream(folder.path() / "life.json") << "{}";
  {
    test::StateFileFault fault({"life.json", "gone.json"}, EIO);
    try {
      read_state_file(folder.path() / "life.json", 64);
      ADD_FAILURE() << "read";
    } catch (const UnreadableStateFile& error) {
      EXPECT_EQ(std::string(error.what()), "Unreadable state file " + (folder.path() / "life.json").string() +
                                               " (Input/output error); refusing to replace it.");
    }
    EXPECT_THROW(read_state_file(folder.path() / "gone.json", 64), UnreadableStateFile) << "EIO is no absence";
    EXPECT_EQ(read_regular_file(folder.path() / "life.json", 64), "{}") << "only the state reader has the seam";
  }
  EXPECT_EQ(read_state_file(folder.path() / "life.json", 64), "{}");
  test::StateFileFault denied({"life.json"}, EACCES);
  EXPECT_THROW(read_state_file(folder.path() / "life.json", 64), UnreadableStateFile);
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The user's bytes move out of the way of the defaults and nothing kept aside before is written over:
// a taken name (a file, or even a folder) makes the next ms the name.
TEST(SetAsideStateFile, MovesTheFileToTheFirstFreeName) {
  test::ConversationTempDir folder;
  const fs::path file = folder.path() / "life.json";
  std::ofstream(file) << "{\"wants\":[";
  std::ofstream(folder.path() / "life.json.bad-1000") << "older";
  fs::create_directory(folder.path() / "life.json.bad-1001");

  const fs::path aside = set_aside_state_file(file, 1000, "does not parse");
  EXPECT_EQ(aside, folder.path() / "life.json.bad-1002");
  EXPECT_EQ(bytes_of(aside), "{\"wants\":[");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(bytes_of(folder.path() / "life.json.bad-1000"), "older");
  EXPECT_TRUE(fs::is_directory(folder.path() / "life.json.bad-1001"));

  std::ofstream(file) << "[";
  EXPECT_EQ(set_aside_state_file(file, 5, "holds no JSON object"), folder.path() / "life.json.bad-5");
}

// A file that cannot be moved stays where it is, and the refusal names it, what is wrong and why.
TEST(SetAsideStateFile, AFailedMoveKeepsTheFileAndSaysWhy) {
  test::ConversationTempDir folder;
  const fs::path file = folder.path() / "personality.json";
  std::ofstream(file) << "{";
  const struct {
    const char* name;
    fs::path path;
    int fault;
    const char* reason;
  } cases[] = {
      {"a folder that may not be written", file, EACCES, "Permission denied"},
      {"a read-only file system", file, EROFS, "Read-only file system"},
      {"the file went away", folder.path() / "gone.json", 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StateFileMoveFault fault({c.path.filename().string()}, c.fault);
    try {
      set_aside_state_file(c.path, 7, "does not parse (cut short)");
      ADD_FAILURE() << "moved";
    } catch (const UnmovableStateFile& error) {
      EXPECT_EQ(std::string(error.what()), "The state file " + c.path.string() +
                                               " does not parse (cut short), and could not be set aside (" +
                                               c.reason + "); refusing to replace it.");
    }
  }
  EXPECT_EQ(bytes_of(file), "{");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pimlet::platform
