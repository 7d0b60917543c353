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

}  // namespace
}  // namespace pimlet::platform
