/*
 * Streams a file through two alternating page-aligned buffers, each block read on its own thread
 * while the previous block is hashed or written, and builds every public hashing, joining and
 * checking call on that one reader. read_file keeps at most two reads in flight and takes them in
 * the order they were issued. It hands each block's usable bytes to the hasher, and for a join to
 * the writer first. reread_check and verify_file turn a finished hasher into a match against an
 * expected hex digest.
 */
#include "install/installer/file_hashing.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "install/installer/manifest.h"
#include "install/installer/sha256.h"
#include "platform/block_file.h"

namespace pimlet {

namespace {

// Allocation and release must use the same alignment; the destructor passes this value back.
constexpr std::align_val_t kPageAlignment{4096};

unsigned char* allocate_block() {
  // The nothrow form answers null on failure instead of throwing, which leaves ReadBuffers not
  // ready.
  return static_cast<unsigned char*>(::operator new(kReadBlockSize, kPageAlignment, std::nothrow));
}

struct Slot {
  unsigned char* buffer = nullptr;
  std::uint64_t offset = 0;
  bool outstanding = false;
  std::future<std::int64_t> read;
};

struct Reading {
  platform::BlockReadFile& file;
  ReadBuffers& buffers;
  std::uint64_t limit = 0;
  std::uint64_t next_offset = 0;
};

// Starts the slot's next read on its own thread; false when it could not be started.
bool issue_read(Reading& reading, Slot& slot) {
  // Past the limit nothing is started and the slot stays not outstanding, which is how the main
  // loop learns there is nothing more to read.
  if (reading.next_offset >= reading.limit) return true;
  try {
    platform::BlockReadFile* file = &reading.file;
    unsigned char* buffer = slot.buffer;
    const std::uint64_t offset = reading.next_offset;
    slot.read = std::async(std::launch::async,
                           [file, buffer, offset] { return file->read_at(buffer, kReadBlockSize, offset); });
  } catch (const std::system_error&) {
    // std::async throws this when no thread can be started; moving the offset to the limit keeps
    // any later call from starting another read.
    reading.next_offset = reading.limit;
    return false;
  }
  slot.offset = reading.next_offset;
  reading.next_offset += kReadBlockSize;
  slot.outstanding = true;
  ++reading.buffers.reads_started;
  return true;
}

// The reader shared by the hashing readers (with a cancel flag) and the join (with an output).
int read_file(ReadBuffers& buffers, const std::filesystem::path& path, std::optional<std::uint64_t> limit,
              const std::atomic<bool>* cancel, const PartWriter* output, Sha256& hasher) {
  if (!buffers.ready()) return kReadFailed;
  const auto file = platform::BlockReadFile::open(path, buffers.unbuffered);
  if (!file) return kReadFailed;

  Reading reading{*file, buffers};
  // Example: a 10 MiB file with a 5 MiB limit is read only up to 5 MiB; without a limit the file's
  // size is the limit.
  reading.limit = limit ? std::min(*limit, file->size()) : file->size();
  Slot slots[2];
  slots[0].buffer = buffers.buffer(0);
  slots[1].buffer = buffers.buffer(1);

  std::optional<int> result;
  // The second read is not issued when the first could not be started.
  if (!issue_read(reading, slots[0]) || !issue_read(reading, slots[1])) result = kReadFailed;

  std::uint64_t consumed = 0;
  int current = 0;
  // Slots are taken in the order their reads were issued, so blocks reach the hasher in file
  // order. For a 10 MiB file and 4 MiB blocks, slot 0 reads at 0 and then at 8 MiB, while slot 1
  // reads at 4 MiB and finds its next offset past the limit. The final 2 MiB block then ends the
  // loop, because slot 1 is no longer outstanding.
  while (!result && slots[current].outstanding) {
    Slot& slot = slots[current];
    const std::int64_t got = slot.read.get();
    slot.outstanding = false;
    if (got < 0) {
      result = kReadFailed;
      break;
    }
    // A block that runs past the limit is cut: with a 5 MiB limit the second 4 MiB block
    // contributes only 1 MiB.
    const std::uint64_t usable = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), reading.limit - slot.offset);
    // The flag is looked at only after a block completes and before it is used, so a cancelled
    // read adds nothing of that block.
    if (cancel != nullptr && cancel->load()) {
      result = kReadCancelled;
      break;
    }
    if (output != nullptr) {
      const std::size_t written = (*output)(slot.buffer, static_cast<std::size_t>(usable));
      // Only the bytes the writer accepted are hashed, so the digest describes exactly what
      // reached the output.
      hasher.add(slot.buffer, std::min<std::size_t>(written, usable));
      if (written != usable) {
        result = kReadFailed;
        break;
      }
    } else {
      hasher.add(slot.buffer, static_cast<std::size_t>(usable));
    }
    consumed += usable;
    // A block shorter than the block size is accepted only when it reaches the limit; the slot is
    // then refilled from the next offset, and the other slot, issued earlier, is taken next.
    if (slot.offset + usable >= reading.limit || static_cast<std::uint64_t>(got) == kReadBlockSize) {
      if (!issue_read(reading, slot)) result = kReadFailed;
      current ^= 1;
    } else {
      result = kReadFailed;  // the file ended before its size said it would
    }
  }

  // No read may still be writing into a buffer or reading a file once we return.
  for (Slot& slot : slots) {
    // Waiting here keeps the caller's buffers and the opened file in use by no thread once `file`
    // goes out of scope and the call returns.
    if (slot.outstanding) slot.read.wait();
  }
  if (!result) result = kReadDone;
  // An end reached without a failure still fails unless exactly the limit was consumed; an empty
  // file or a zero limit issues no read and counts as done.
  if (*result == kReadDone && consumed != reading.limit) result = kReadFailed;
  return *result;
}

}  // namespace

ReadBuffers::ReadBuffers() : ReadBuffers(true) {}

ReadBuffers::ReadBuffers(bool allocate) {
  // With false both buffers stay null, so ready() is false and every reader fails at once.
  if (!allocate) return;
  buffers_[0] = allocate_block();
  buffers_[1] = allocate_block();
}

ReadBuffers::~ReadBuffers() {
  for (unsigned char* buffer : buffers_) {
    if (buffer != nullptr) ::operator delete(buffer, kPageAlignment);
  }
}

int hash_file_prefix(ReadBuffers& buffers, const std::filesystem::path& file, std::uint64_t limit,
                     const std::atomic<bool>& cancel, Sha256& hasher) {
  return read_file(buffers, file, limit, &cancel, nullptr, hasher);
}

int hash_file(ReadBuffers& buffers, const std::filesystem::path& file, const std::atomic<bool>& cancel,
              Sha256& hasher) {
  return read_file(buffers, file, std::nullopt, &cancel, nullptr, hasher);
}

int append_part(ReadBuffers& buffers, const std::filesystem::path& part, const PartWriter& output, Sha256& hasher) {
  return read_file(buffers, part, std::nullopt, nullptr, &output, hasher);
}

int append_part(ReadBuffers& buffers, const std::filesystem::path& part, platform::AppendFile& output, Sha256& hasher) {
  // Adapts the append file to a PartWriter that reports how much it wrote, so both overloads share
  // one reader.
  const PartWriter writer = [&output](const unsigned char* data, std::size_t size) { return output.write(data, size); };
  return append_part(buffers, part, writer, hasher);
}

int reread_check(const std::filesystem::path& file, std::string_view expected, Sha256& hasher, ReadBuffers& buffers,
                 const std::atomic<bool>& cancelled, RereadStats& stats) {
  // The hasher may still hold another file's state, so it starts empty.
  hasher.reset();
  const auto started = std::chrono::steady_clock::now();
  const int read = hash_file(buffers, file, cancelled, hasher);
  stats.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The bytes are whatever was hashed, counted even when the check then fails or is cancelled.
  stats.bytes += hasher.byte_count();
  // A flag set after the last block was read still turns the result into a cancel rather than a
  // match.
  if (read == kReadCancelled || cancelled.load()) {
    hasher.reset();
    return kReadCancelled;
  }
  if (read != kReadDone) {
    hasher.reset();
    return kReadFailed;
  }
  // An empty digest (the hasher failed) or a malformed expectation never counts as a match.
  const std::string digest = hasher.finish_hex();
  return is_sha256_hex(expected) && digest == expected ? kReadDone : kReadFailed;
}

int verify_file(bool hashed, const std::filesystem::path& file, std::string_view expected, Sha256& hasher,
                ReadBuffers& buffers, const std::atomic<bool>& cancelled, RereadStats& stats) {
  // Without a running digest of the arrival, the file is read again from disk.
  if (!hashed) return reread_check(file, expected, hasher, buffers, cancelled, stats);
  // The hasher already holds the whole file as it was received, so only its digest is finished and
  // compared.
  const std::string digest = hasher.finish_hex();
  return is_sha256_hex(expected) && digest == expected ? kReadDone : kReadFailed;
}

}  // namespace pimlet
