/*
 * Checks the installer's file hashing: whole-file and prefix hashing, joining parts through a
 * writer, and digest checks that re-read a file, all through a shared ReadBuffers in blocks of
 * four mebibytes. The fixture runs every test in a scratch folder, either under the temporary
 * directory or under /dev/shm, read past the page cache and through it. Read counts come from the
 * running total buffers_.reads_started. Each call's result is compared with kReadDone, kReadFailed
 * or kReadCancelled, and each digest with a Sha256 fed the same patterned bytes in memory.
 */
#include "install/installer/file_hashing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "install/installer/sha256.h"
#include "platform/block_file.h"
#include "platform/sha256_context.h"
#include "tests/support/byte_pattern.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The digest of no bytes: the expected value for the empty file, and a digest the five-mebibyte
// file cannot match.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string pattern(std::uint64_t size) { return test::patterned_bytes(size); }

// Reference digest computed in memory, apart from any file reading.
std::string digest_of(std::string_view bytes) {
  Sha256 hasher;
  hasher.add(bytes.data(), bytes.size());
  return hasher.finish_hex();
}

// Binary mode keeps every byte as written; the stream closes when out leaves scope, before any
// hashing opens the file.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder on a disk file system (the temporary folder) or on tmpfs (which refuses
// unbuffered reads on older kernels), read past the page cache or through it.
class FileHashing : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string param = GetParam();
    // A parameter starting with tmpfs uses /dev/shm; only parameters ending in buffered read
    // through the page cache.
    const fs::path base = param.starts_with("tmpfs") ? fs::path("/dev/shm") : fs::temp_directory_path();
    buffers_.unbuffered = !param.ends_with("buffered");
    // A system without the folder skips the test instead of failing it.
    if (!fs::is_directory(base)) GTEST_SKIP() << base << " is missing";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterised test names contain a slash, which would otherwise nest the folder.
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    // The random seed keeps runs apart, and remove_all clears whatever an earlier run left under
    // the same name.
    dir_ = base /
           ("pimlet-file-hashing-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped before setting it, so nothing is removed then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
  ReadBuffers buffers_;
  // One flag for every call in a test; a test that sets it must clear it before expecting a
  // finished read.
  std::atomic<bool> cancel_{false};
};

TEST_P(FileHashing, HashesWholeFilesInFourMebibyteBlocks) {
  // Reads are the size rounded up to whole blocks: 12 MiB + 3 takes three full blocks and a fourth
  // of 3 bytes, and an empty file takes none.
  const struct {
    std::uint64_t size;
    std::uint64_t reads;
  } cases[] = {
      {0, 0}, {1, 1}, {4 * kMiB - 1, 1}, {4 * kMiB, 1}, {4 * kMiB + 1, 2}, {12 * kMiB + 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = pattern(c.size);
    const fs::path file = dir_ / "f.bin";
    write_file(file, bytes);
    Sha256 hasher;
    // The counter keeps running across cases, so only the difference belongs to this file.
    const std::uint64_t reads_before = buffers_.reads_started;
    ASSERT_EQ(hash_file(buffers_, file, cancel_, hasher), kReadDone);
    EXPECT_EQ(buffers_.reads_started - reads_before, c.reads);
    EXPECT_EQ(hasher.byte_count(), c.size);
    EXPECT_EQ(hasher.finish_hex(), digest_of(bytes));
  }
}

TEST_P(FileHashing, PrefixStopsAtTheLimitOrTheEnd) {
  // Reads stop at the limit or the end, whichever comes first: 5 MiB of 12 needs one full block
  // and a second cut at 1 MiB; exactly 4 MiB stops after one; a zero limit reads nothing.
  const struct {
    std::uint64_t size;
    std::uint64_t limit;
    std::uint64_t hashed;
    std::uint64_t reads;
  } cases[] = {
      {6 * kMiB, 10 * kMiB, 6 * kMiB, 2},
      {12 * kMiB, 5 * kMiB, 5 * kMiB, 2},  // the second block is cut; no third read
      {12 * kMiB, 4 * kMiB, 4 * kMiB, 1},
      {12 * kMiB, 0, 0, 0},
      {3, 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " limited to " << c.limit);
    const std::string bytes = pattern(c.size);
    const fs::path file = dir_ / "f.bin";
    write_file(file, bytes);
    Sha256 hasher;
    hasher.add("x", 1);  // the prefix adds to what the hasher already holds
    const std::uint64_t reads_before = buffers_.reads_started;
    ASSERT_EQ(hash_file_prefix(buffers_, file, c.limit, cancel_, hasher), kReadDone);
    EXPECT_EQ(buffers_.reads_started - reads_before, c.reads);
    // The count includes the earlier x, so the prefix was added without resetting the hasher.
    EXPECT_EQ(hasher.byte_count(), 1 + c.hashed);
    EXPECT_EQ(hasher.finish_hex(), digest_of("x" + bytes.substr(0, c.hashed)));
  }
}

TEST_P(FileHashing, NothingButARegularFileIsRead) {
  const fs::path fifo = dir_ / "fifo";
  // The path is single-quoted for the shell; the test cannot go on without the FIFO.
  ASSERT_EQ(std::system(("mkfifo '" + fifo.string() + "'").c_str()), 0);
  fs::create_directory(dir_ / "folder");
  write_file(dir_ / "ok", "abc");
  // ReadBuffers built with false serve no read, so even the readable file ok must fail.
  ReadBuffers none(false);
  const struct {
    const char* name;
    fs::path file;
    ReadBuffers* buffers;
  } cases[] = {
      {"fifo", fifo, &buffers_},
      {"folder", dir_ / "folder", &buffers_},
      {"missing", dir_ / "missing", &buffers_},
      {"no buffers", dir_ / "ok", &none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a worker thread, so a reader that blocks on the FIFO fails the test instead of hanging it.
    auto run = std::async(std::launch::async, [&] {
      Sha256 hasher;
      int results[3];
      results[0] = hash_file(*c.buffers, c.file, cancel_, hasher);
      results[1] = hash_file_prefix(*c.buffers, c.file, 10, cancel_, hasher);
      // This writer accepts every byte, so any failure here comes from the file or the buffers.
      results[2] = append_part(
          *c.buffers, c.file, [](const unsigned char*, std::size_t n) { return n; }, hasher);
      // All three calls must fail, and none may feed the hasher.
      return std::vector<int>(results, results + 3) == std::vector<int>(3, kReadFailed) && hasher.byte_count() == 0;
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(run.get());
  }
  // Opening the FIFO for reading took no writer, and nothing was ever left waiting on it.
  EXPECT_FALSE(platform::BlockReadFile::open(fifo));
}

TEST_P(FileHashing, CancelGivesTwoWithoutUsingTheBlock) {
  const fs::path file = dir_ / "long.bin";
  write_file(file, pattern(12 * kMiB));
  // Set before the first read, so both calls stop at once.
  cancel_ = true;
  Sha256 hasher;
  EXPECT_EQ(hash_file(buffers_, file, cancel_, hasher), kReadCancelled);
  EXPECT_EQ(hash_file_prefix(buffers_, file, 8 * kMiB, cancel_, hasher), kReadCancelled);
  // Neither cancelled call fed the hasher.
  EXPECT_EQ(hasher.byte_count(), 0u);
  // Both in-flight reads were waited for; the buffers serve the next file at once.
  cancel_ = false;
  // The hasher was never fed, so it now holds exactly this file's 12 MiB.
  EXPECT_EQ(hash_file(buffers_, file, cancel_, hasher), kReadDone);
  EXPECT_EQ(hasher.byte_count(), 12 * kMiB);
}

TEST_P(FileHashing, AppendPartWritesAndHashesEveryByte) {
  const std::string first = pattern(4 * kMiB + 7);
  const std::string second = pattern(9);
  write_file(dir_ / "p0", first);
  write_file(dir_ / "p1", second);
  const fs::path joined = dir_ / "joined.bin";
  // The AppendFile stands in as the PartWriter; output is reset before reading back so the joined
  // file is closed.
  auto output = platform::AppendFile::open(joined);
  ASSERT_TRUE(output);
  Sha256 hasher;
  cancel_ = true;  // a join never looks at the cancel flag
  // The first part crosses a block boundary at 4 MiB + 7, the second is 9 bytes; the file and the
  // digest must cover both, in order.
  EXPECT_EQ(append_part(buffers_, dir_ / "p0", *output, hasher), kReadDone);
  EXPECT_EQ(append_part(buffers_, dir_ / "p1", *output, hasher), kReadDone);
  output.reset();
  EXPECT_EQ(read_whole(joined), first + second);
  EXPECT_EQ(hasher.finish_hex(), digest_of(first + second));
}

TEST_P(FileHashing, AppendPartStopsAtTheFirstShortWrite) {
  const std::string bytes = pattern(12 * kMiB);
  write_file(dir_ / "part", bytes);
  const struct {
    const char* name;
    std::uint64_t room;  // bytes the writer accepts before it fails
    std::uint64_t calls;
  } cases[] = {
      {"refuses everything", 0, 1},
      {"fills up inside the first block", 100, 1},
      {"fills up inside the second block", 5 * kMiB, 2},
      {"fills up exactly at the end of the first block", 4 * kMiB, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    std::uint64_t calls = 0;
    // Accepts up to room bytes in all, then returns a short count. For room 5 MiB the first 4 MiB
    // block fits whole and the second is cut at 1 MiB, so two calls; room of exactly 4 MiB still
    // takes a second call to be refused.
    const PartWriter writer = [&](const unsigned char* data, std::size_t size) {
      ++calls;
      const std::size_t n = std::min<std::uint64_t>(size, c.room - written.size());
      written.append(reinterpret_cast<const char*>(data), n);
      return n;
    };
    Sha256 hasher;
    EXPECT_EQ(append_part(buffers_, dir_ / "part", writer, hasher), kReadFailed);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(written, bytes.substr(0, c.room));
    EXPECT_EQ(hasher.byte_count(), c.room);  // the hasher saw what was written, no more
  }
}

TEST_P(FileHashing, RereadComparesTheExactDigest) {
  const std::string bytes = pattern(5 * kMiB);
  const fs::path file = dir_ / "model.bin";
  write_file(file, bytes);
  write_file(dir_ / "empty", "");
  // Upper-case hex of the right digest must fail: the comparison is exact.
  std::string upper = digest_of(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    fs::path file;
    std::string expected;
    bool working_hasher;
    int result;
  } cases[] = {
      {"match", file, digest_of(bytes), true, kReadDone},
      {"empty file", dir_ / "empty", kEmptyDigest, true, kReadDone},
      {"upper-case digest", file, upper, true, kReadFailed},
      {"other digest", file, kEmptyDigest, true, kReadFailed},
      {"missing file", dir_ / "missing", digest_of(bytes), true, kReadFailed},
      {"folder", dir_, kEmptyDigest, true, kReadFailed},
      // A broken hasher digests to "" and a missing digest reads as "": never a match.
      {"broken hasher, empty digest", file, "", false, kReadFailed},
      {"broken hasher, real digest", file, digest_of(bytes), false, kReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256 hasher = c.working_hasher ? Sha256() : Sha256(nullptr);
    // A passing case passes only if the re-read reset the hasher and dropped these bytes.
    hasher.add("stale", 5);  // left from an earlier file; the re-read starts afresh
    RereadStats stats;
    // Starting at 10 shows that a success adds the file size instead of replacing the count.
    stats.bytes = 10;
    EXPECT_EQ(reread_check(c.file, c.expected, hasher, buffers_, cancel_, stats), c.result);
    if (c.result == kReadDone) {
      EXPECT_EQ(stats.bytes, 10 + fs::file_size(c.file));
    }
    // Time is recorded on every path, and the hasher is left empty whatever the outcome.
    EXPECT_GE(stats.seconds, 0.0);
    EXPECT_EQ(hasher.byte_count(), 0u);
  }
}

TEST_P(FileHashing, VerifyUsesTheDownloadDigestOrRereads) {
  const std::string bytes = pattern(100);
  const fs::path file = dir_ / "f.bin";
  write_file(file, bytes);
  RereadStats stats;
  {
    Sha256 hasher;  // fed while downloading; the disk is not read
    hasher.add(bytes.data(), bytes.size());
    // With true, the digest fed during the download is compared and the file is not opened, so a
    // missing path still passes.
    EXPECT_EQ(verify_file(true, dir_ / "gone", digest_of(bytes), hasher, buffers_, cancel_, stats), kReadDone);
    hasher.add(bytes.data(), bytes.size());
    // A digest of other bytes fails, and with no re-read stats.bytes stays 0.
    EXPECT_EQ(verify_file(true, file, digest_of("other"), hasher, buffers_, cancel_, stats), kReadFailed);
    EXPECT_EQ(stats.bytes, 0u);
  }
  {
    // A broken hasher against an empty expected digest still fails.
    Sha256 broken(nullptr);
    EXPECT_EQ(verify_file(true, file, "", broken, buffers_, cancel_, stats), kReadFailed);
  }
  {
    Sha256 hasher;
    // With false the file is re-read: its 100 bytes are added to stats, and a set cancel flag then
    // gives kReadCancelled with the hasher left empty.
    EXPECT_EQ(verify_file(false, file, digest_of(bytes), hasher, buffers_, cancel_, stats), kReadDone);
    EXPECT_EQ(stats.bytes, 100u);
    cancel_ = true;
    EXPECT_EQ(verify_file(false, file, digest_of(bytes), hasher, buffers_, cancel_, stats), kReadCancelled);
    EXPECT_EQ(hasher.byte_count(), 0u);
  }
}

// Each test runs four times: disk and tmpfs, each unbuffered and buffered.
INSTANTIATE_TEST_SUITE_P(OnDiskAndTmpfs, FileHashing,
                         ::testing::Values("disk", "disk-buffered", "tmpfs", "tmpfs-buffered"));

}  // namespace
}  // namespace pimlet
