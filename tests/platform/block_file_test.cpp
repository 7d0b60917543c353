/*
 * Checks the two file wrappers. BlockReadFile reads a file at given offsets, buffered or
 * unbuffered, and reports its size. AppendFile refuses to open anything that is not a regular
 * file.
 */
#include "platform/block_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

namespace pimlet::platform {
namespace {

namespace fs = std::filesystem;

TEST(BlockReadFile, ReadsUnbufferedWhereAllowedAndBufferedElsewhere) {
  const struct {
    fs::path base;
    bool unbuffered;
  } cases[] = {
      {fs::temp_directory_path(), true}, {fs::temp_directory_path(), false}, {"/dev/shm", true}, {"/dev/shm", false}};
  // A one-MiB block, with the buffer aligned to 4096 bytes so that it also suits unbuffered reads.
  constexpr std::size_t kBlock = 1 << 20;
  auto* buffer = static_cast<char*>(::operator new (kBlock, std::align_val_t{4096}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.string() + (c.unbuffered ? " unbuffered" : " buffered"));
    // A base directory that is missing on this machine, such as /dev/shm, skips its cases.
    if (!fs::is_directory(c.base)) continue;
    const fs::path file =
        c.base / ("pimlet-block-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    const std::string bytes = std::string(kBlock, 'a') + "tail";
    std::ofstream(file, std::ios::binary) << bytes;
    auto reader = BlockReadFile::open(file, c.unbuffered);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->size(), bytes.size());
    // An unbuffered request is not checked with direct(), because the file system may not allow
    // direct reads; a buffered one must not be direct.
    if (!c.unbuffered) {
      EXPECT_FALSE(reader->direct());
    }
    EXPECT_EQ(reader->read_at(buffer, kBlock, 0), static_cast<std::int64_t>(kBlock));
    EXPECT_EQ(std::string(buffer, 8), "aaaaaaaa");
    // At offset kBlock only the four tail bytes remain. At 2 × kBlock the read returns 0 rather
    // than failing.
    EXPECT_EQ(reader->read_at(buffer, kBlock, kBlock), 4);
    EXPECT_EQ(std::string(buffer, 4), "tail");
    EXPECT_EQ(reader->read_at(buffer, kBlock, 2 * kBlock), 0);
    fs::remove(file);
  }
  ::operator delete (buffer, std::align_val_t{4096});
}

// A directory, a device and a path under a missing folder all fail to open.
TEST(AppendFile, RefusesWhatIsNotARegularFile) {
  EXPECT_FALSE(AppendFile::open(fs::temp_directory_path()));
  EXPECT_FALSE(AppendFile::open("/dev/null"));
  EXPECT_FALSE(AppendFile::open(fs::temp_directory_path() / "pimlet-no-such-folder" / "x"));
}

}  // namespace
}  // namespace pimlet::platform
