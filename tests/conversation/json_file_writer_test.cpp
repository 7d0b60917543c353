/*
 * Drives the background JSON file writer through start, enqueue, wait_idle and stop, with a
 * temporary folder as its disk. Several cases put a FIFO at a path's ".tmp" name: the writer
 * blocks opening it until the test opens the other end, which holds the writer mid-write while
 * more work is queued. A ".tmp" symlink to /dev/full makes a write fail, showing that failures are
 * logged, keep the previous file and do not halt the queue. Pending texts for one path collapse to
 * the newest, paths are written in sorted order, and steps queued with a text wait for it on disk.
 */
#include "conversation/json_file_writer.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversation/conversation_text.h"
#include "tests/support/conversation_doubles.h"
#include "tests/support/hostile_local.h"

namespace pimlet {
namespace {

// The writer's log lines, taken on its thread.
struct Log {
  // Guards lines, since the sink runs on the writer's thread while the test reads on its own.
  std::mutex lock;
  std::vector<std::string> lines;
  // The sink captures this, so each case declares the Log before the writer that holds the sink,
  // keeping it alive for the writer's whole life.
  SaveLog sink() {
    return [this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the writer may still
  // log.
  std::vector<std::string> taken() {
    std::lock_guard guard(lock);
    return lines;
  }
};

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Opens the FIFO for reading and reads until the writer closes it, so a writer that is blocked
// opening it goes on.
std::string release_gate(const std::filesystem::path& fifo) {
  // Opening a FIFO for reading blocks until a writer opens it, and the read ends at EOF once the
  // writer closes its end.
  std::ifstream gate(fifo, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(gate), std::istreambuf_iterator<char>());
}

TEST(JsonFileWriter, EveryFileQueuedBeforeStopIsWritten) {
  test::ConversationTempDir folder;
  Log log;
  JsonFileWriter writer(log.sink());
  writer.start();
  for (int i = 0; i < 50; ++i) {
    writer.enqueue((folder.path() / ("f" + std::to_string(i) + ".json")).string(), std::to_string(i));
  }
  // stop drains the queue first, so all fifty texts are on disk once it returns.
  writer.stop();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(read_text_file(folder.path() / ("f" + std::to_string(i) + ".json")), std::to_string(i));
  }
  // After stop an enqueue is dropped with no file and no log line.
  writer.enqueue((folder.path() / "late.json").string(), "late");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "late.json"));
  EXPECT_TRUE(log.taken().empty());
}

TEST(JsonFileWriter, NewerTextForAPendingPathReplacesIt) {
  test::ConversationTempDir folder;
  const auto gate = folder.path() / "a.json";
  ASSERT_TRUE(test::make_fifo(gate.string() + ".tmp"));
  Log log;
  JsonFileWriter writer(log.sink());
  writer.start();
  // "a.json" sorts first, so the writer takes it and blocks opening its temporary FIFO.
  writer.enqueue(gate.string(), "gate");
  writer.enqueue((folder.path() / "b.json").string(), "first");
  // Both texts for b.json are queued while the writer is held on a.json, so only the newer one is
  // pending when it goes on.
  writer.enqueue((folder.path() / "b.json").string(), "second");
  EXPECT_EQ(release_gate(gate.string() + ".tmp"), "gate");
  writer.wait_idle();
  EXPECT_EQ(read_text_file(folder.path() / "b.json"), "second");
  writer.stop();
}

TEST(JsonFileWriter, FailedWriteKeepsThePreviousFile) {
  test::ConversationTempDir folder;
  const auto kept = folder.path() / "life.json";
  write_file(kept, "old");
  // Writes through this link to /dev/full fail for lack of space, so the save of life.json fails
  // after its temporary name already exists.
  std::filesystem::create_symlink("/dev/full", kept.string() + ".tmp");
  Log log;
  JsonFileWriter writer(log.sink());
  writer.start();
  writer.enqueue(kept.string(), "new");
  writer.enqueue((folder.path() / "next.json").string(), "next");
  writer.wait_idle();
  EXPECT_EQ(read_text_file(kept), "old");
  // symlink_status looks at the link itself, so this shows the failed temporary name was removed,
  // not left dangling.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kept.string() + ".tmp")));
  // The failure does not stop the next queued file.
  EXPECT_EQ(read_text_file(folder.path() / "next.json"), "next");
  const std::vector<std::string> lines = log.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Native save: could not write " + kept.string() + "; the previous file stays\n");
  writer.stop();
}

TEST(JsonFileWriter, TextQueuedDuringItsWriteIsWrittenAgainLast) {
  test::ConversationTempDir folder;
  const auto path = folder.path() / "a.json";
  ASSERT_TRUE(test::make_fifo(path.string() + ".tmp"));
  Log log;
  JsonFileWriter writer(log.sink());
  writer.start();
  writer.enqueue(path.string(), "one");
  // The writer has taken "one" once the FIFO has a reader; "two" is queued while that write runs.
  std::ifstream gate(path.string() + ".tmp", std::ios::binary);
  writer.enqueue(path.string(), "two");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(gate), std::istreambuf_iterator<char>()), "one");
  writer.wait_idle();
  // Text queued while its path was being written is written again afterwards, so the newest text
  // ends up on disk.
  EXPECT_EQ(read_text_file(path), "two");
  writer.stop();
}

TEST(JsonFileWriter, FilesGoInPathOrderAndFailuresDoNotStopTheRest) {
  test::ConversationTempDir folder;
  const auto gate = folder.path() / "a.json";
  ASSERT_TRUE(test::make_fifo(gate.string() + ".tmp"));
  // A regular file named plain makes any directory under it impossible to create.
  write_file(folder.path() / "plain", "");
  const auto state = folder.path() / "memory-state.json";
  const auto memories = folder.path() / "memories.json";
  const auto unmakeable = folder.path() / "plain" / "sub" / "x.json";
  // Both memory files fail; state is enqueued first but, by path order, written second.
  std::filesystem::create_symlink("/dev/full", state.string() + ".tmp");
  std::filesystem::create_symlink("/dev/full", memories.string() + ".tmp");
  Log log;
  JsonFileWriter writer(log.sink());
  writer.start();
  writer.enqueue(gate.string(), "gate");
  writer.enqueue(state.string(), "{}");
  writer.enqueue(memories.string(), "{}");
  writer.enqueue(unmakeable.string(), "{}");
  writer.enqueue((folder.path() / "z.json").string(), "last");
  release_gate(gate.string() + ".tmp");
  writer.wait_idle();
  writer.stop();
  const std::vector<std::string> lines = log.taken();
  // Sorted order puts memories.json before memory-state.json, as i sorts before y, so the log
  // reverses their enqueue order; the gate's FIFO counts as a failed write, and the path that
  // cannot be created logs under its own prefix, yet z.json is still written.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Native save: could not write " + gate.string() + "; the previous file stays\n");
  EXPECT_EQ(lines[1], "Native save: could not write " + memories.string() + "; the previous file stays\n");
  EXPECT_EQ(lines[2], "Native save: could not write " + state.string() + "; the previous file stays\n");
  // Only the start of this line is fixed; the text after the colon is not checked.
  EXPECT_EQ(lines[3].rfind("persist " + unmakeable.string() + ": ", 0), 0u) << lines[3];
  EXPECT_EQ(read_text_file(folder.path() / "z.json"), "last");
}

// A step queued with a text runs only once the path holds that text or a newer one: a failed write
// carries it to the path's next text, and a step that throws costs the others nothing.
TEST(JsonFileWriter, StepsAfterAFileWaitForItsTextOnDisk) {
  test::ConversationTempDir folder;
  const auto list = folder.path() / "images.json";
  write_file(list, "old");
  std::filesystem::create_symlink("/dev/full", list.string() + ".tmp");
  Log log;
  JsonFileWriter writer(log.sink());
  std::vector<std::string> seen;  // by the steps, on the writer thread; read here after wait_idle
  // Each step records its name and what the list file holds when it runs; name is copied into the
  // step while seen and list are captured by reference.
  const auto step = [&](std::string name) { return [&, name] { seen.push_back(name + ":" + read_text_file(list)); }; };
  writer.start();
  writer.enqueue(list.string(), "without one", step("one"));
  writer.wait_idle();
  EXPECT_TRUE(seen.empty()) << "the file still holds the old text";
  EXPECT_EQ(read_text_file(list), "old");

  // The failed write removed the /dev/full link, so this write succeeds and both held steps run,
  // each seeing the newer text.
  writer.enqueue(list.string(), "without one or two", step("two"));
  writer.wait_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"one:without one or two", "two:without one or two"}));

  // A step that throws is logged with its path and message, and the step queued for another path
  // still runs.
  writer.enqueue(list.string(), "three", [] { throw std::runtime_error("no disk"); });
  writer.enqueue((folder.path() / "other.json").string(), "other", step("other"));
  writer.wait_idle();
  writer.stop();
  // The last entry reads three, so images.json was written before other.json's step ran.
  EXPECT_EQ(seen.back(), "other:three");
  const std::vector<std::string> lines = log.taken();
  // Two lines: the first failed write, then the thrown step.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "after saving " + list.string() + ": no disk\n");
}

TEST(JsonFileWriter, WaitIdleWithNothingQueuedReturns) {
  // Built with no log sink.
  JsonFileWriter writer;
  writer.start();
  writer.wait_idle();
  writer.stop();
  writer.stop();  // a second stop finds no thread
}

}  // namespace
}  // namespace pimlet
