/*
 * Tests SnapshotStore through LlamaTextModel on the tiny Gemma model. Saves put KV state either
 * into a resident slot or onto the host. Snapshots move between tiers through several kinds of
 * demotion (full, far, spare and kv-full) and come back into a free slot through promotion. The
 * tests also cover split-cache queued copies, the host buffer pool and spare buffers. The fixture
 * loads each capacity/resident/unified layout once into a suite-wide cache and collects log lines.
 * It then splits the "[llama] tier" lines into entries, which is how most tests check what the
 * store did.
 */
#include "brain/model/snapshot_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/model/gpu_turns.h"
#include "brain/model/host_buffer_pool.h"
#include "brain/model/llama_model.h"
#include "brain/model/llama_text_model.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "llama.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/tiny_model_rig.h"

namespace pimlet::llama {
namespace {

using test::ScopedEnv;
using Row = std::vector<float>;
using test::copy_row;
using test::error_of;
using test::max_difference;
using test::same_up_to_rounding;
using test::tokens;

// The tiny Gemma model under a chosen cache layout, with its log lines kept.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  // The model cache is shared by every test in the suite and cleared once at the end, so each
  // layout is loaded only once.
  static void TearDownTestSuite() { models().clear(); }
  static test::TinyModelCache& models() {
    static test::TinyModelCache cache;
    return cache;
  }
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test::tiny_gemma_target()))
        << test::tiny_gemma_target() << " is missing: run scripts/setup";
    // Log lines of the shared models go into this test's lines_; TearDown unhooks them before
    // lines_ is destroyed.
    models().lines = &lines_;
  }
  void TearDown() override {
    // The text model is destroyed while the log hook still points at lines_.
    text_.reset();
    models().lines = nullptr;
  }
  void load(std::int32_t capacity, std::int32_t resident, bool unified) {
    model_ = &models().get(capacity, resident, unified);
    // Dropping the lines logged while loading means only this test's lines are counted.
    lines_.clear();
  }
  void make_text_model(std::int32_t capacity, std::int32_t resident, bool unified) {
    load(capacity, resident, unified);
    text_ = std::make_unique<LlamaTextModel>(*model_);
  }
  void feed(const std::vector<std::int32_t>& ids) {
    // Feeds in chunks of at most 512 tokens and asks for logits only on the last chunk. For
    // example, 1100 tokens go in as 512, 512 and 76.
    for (std::size_t at = 0; at < ids.size(); at += 512) {
      const std::size_t n = std::min<std::size_t>(512, ids.size() - at);
      text_->forward(std::span<const std::int32_t>(ids).subspan(at, n),
                     at + n == ids.size() ? LogitsMode::last : LogitsMode::none);
    }
  }
  Row last() { return copy_row(text_->logits(-1)); }
  // The tier entries logged so far, in order, and forgets them.
  std::vector<std::string> tier_entries() {
    std::vector<std::string> entries;
    for (const std::string& line : lines_) {
      // A tier line starts with the 13-character "[llama] tier ". The rest is split on " | ",
      // because one line can carry several entries.
      if (line.rfind("[llama] tier ", 0) != 0) continue;
      std::string rest = line.substr(13);
      for (std::size_t at = 0;;) {
        const std::size_t bar = rest.find(" | ", at);
        entries.push_back(rest.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 3;
      }
    }
    lines_.clear();
    return entries;
  }

  // These variables are unset for every test so the environment cannot change the layout; tests
  // that need one set their own ScopedEnv.
  ScopedEnv far_{"PIMLET_LLAMA_FAR", std::nullopt};
  ScopedEnv compact_{"PIMLET_LLAMA_COMPACT", std::nullopt};
  ScopedEnv threads_{"PIMLET_LLAMA_THREADS", std::nullopt};
  ScopedEnv flash_{"PIMLET_LLAMA_FLASH", std::nullopt};
  ScopedEnv device_{"PIMLET_BRAIN_DEVICE", std::nullopt};
  std::vector<std::string> lines_;
  LlamaModel* model_ = nullptr;
  std::unique_ptr<LlamaTextModel> text_;
};

// "kind #id@tokens x.yMB z.zzms", with an optional reason in front.
::testing::AssertionResult is_entry(const std::string& entry, const std::string& kind, int id, int count) {
  // A kind, such as "full demote", then #id@tokens, then a size with one decimal in MB and a time
  // with two decimals in ms, for example "save #1@200 3.2MB 0.41ms".
  const std::regex pattern(kind + " #" + std::to_string(id) + "@" + std::to_string(count) +
                           R"( \d+\.\dMB \d+\.\d\dms)");
  if (std::regex_match(entry, pattern)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << entry << "' is not " << kind << " #" << id << "@" << count;
}

TEST_F(SnapshotStoreTest, WithoutSlotsEverySnapshotLivesOnTheHost) {
  // With no resident slots, a save copies straight to the host as "save #1@200", and the store's
  // host bytes equal that entry's size.
  make_text_model(1024, 0, true);
  const auto prompt = tokens(200, 1);
  feed(prompt);
  const auto entry = text_->save();
  auto entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "save", 1, 200));
  EXPECT_GT(entry->bytes(), 0u);
  EXPECT_EQ(text_->store().host_bytes(), entry->bytes());

  text_->forward(tokens(2, 2), LogitsMode::last);
  const Row expected = last();
  // Clearing and then restoring from the host must give the same logits for the two extra tokens,
  // up to rounding.
  text_->clear();
  const std::uint64_t restores = text_->store().host_restores();
  text_->restore(entry);
  EXPECT_EQ(text_->store().host_restores(), restores + 1);
  entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "host-restore", 1, 200));
  text_->forward(tokens(2, 2), LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(expected, last()));
  const MemoryReport report = text_->memory();
  EXPECT_EQ(report.host_count, 1u);
  EXPECT_EQ(report.resident_count, 0u);
  EXPECT_EQ(report.snapshot_bytes, entry->bytes());
}

TEST_F(SnapshotStoreTest, AFullStoreDemotesTheLeastRecentlyUsedSnapshot) {
  // The two slots take a (50 tokens) and b (80 tokens). Restoring a leaves b least recently used,
  // so saving c demotes b as "full demote #2@80". Resident entries report 0 bytes and host ones
  // report more.
  make_text_model(1024, 2, true);
  feed(tokens(50, 3));
  const auto a = text_->save();
  feed(tokens(30, 4));
  const auto b = text_->save();
  EXPECT_TRUE(tier_entries().empty()) << "resident saves copy nothing to the host";
  text_->restore(a);  // a is now the more recent one
  feed(tokens(10, 5));
  const auto c = text_->save();
  const auto entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "full demote", 2, 80));
  EXPECT_EQ(a->bytes(), 0u);
  EXPECT_GT(b->bytes(), 0u);
  EXPECT_EQ(c->bytes(), 0u);
  EXPECT_EQ(text_->store().free_slots(), 0u);
}

TEST_F(SnapshotStoreTest, AnEmptySnapshotHoldsNothing) {
  make_text_model(1024, 2, true);
  // A save with nothing decoded has zero tokens and adds no record; restoring it empties the
  // model, and sequence 0 then has no position.
  const auto empty = text_->save();
  EXPECT_EQ(empty->tokens(), 0);
  EXPECT_EQ(empty->bytes(), 0u);
  EXPECT_TRUE(text_->store().records().empty());
  feed(tokens(20, 6));
  text_->restore(empty);
  EXPECT_EQ(text_->size(), 0);
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(model_->context), 0), -1);
}

TEST_F(SnapshotStoreTest, ADroppedEntryGivesItsSlotBack) {
  make_text_model(1024, 2, true);
  feed(tokens(50, 7));
  auto a = text_->save();
  feed(tokens(5, 8));
  const auto b = text_->save();
  // Dropping the last reference to a releases its slot, so c takes that slot without any demotion.
  a.reset();
  EXPECT_TRUE(text_->store().released());
  feed(tokens(5, 9));
  const auto c = text_->save();
  EXPECT_TRUE(tier_entries().empty()) << "no demotion was needed";
  EXPECT_EQ(text_->store().records().size(), 2u);
  EXPECT_EQ(b->bytes(), 0u);
  EXPECT_EQ(c->bytes(), 0u);
}

TEST_F(SnapshotStoreTest, MaintenanceDemotesSnapshotsFarBehindTheLongest) {
  // Four slots hold snapshots of 400, 600 and 1000 tokens. Maintenance demotes only the 400-token
  // one as "far demote #1@400" and keeps the middle one resident.
  make_text_model(2048, 4, true);
  const auto prompt = tokens(1000, 10);
  feed(std::vector<std::int32_t>(prompt.begin(), prompt.begin() + 400));
  const auto short_one = text_->save();
  feed(std::vector<std::int32_t>(prompt.begin() + 400, prompt.begin() + 600));
  const auto middle = text_->save();
  feed(std::vector<std::int32_t>(prompt.begin() + 600, prompt.end()));
  const auto longest = text_->save();
  tier_entries();

  int asked = 0;
  // A stop check that returns false lets maintenance go on, and the check must be asked at least
  // once.
  text_->maintain([&] {
    ++asked;
    return false;
  });
  EXPECT_GT(asked, 0);
  const auto entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "far demote", 1, 400));
  EXPECT_GT(short_one->bytes(), 0u);
  EXPECT_EQ(middle->bytes(), 0u);
  EXPECT_EQ(longest->bytes(), 0u);

  // A stop check that returns true at once leaves everything as it is.
  text_->maintain([] { return true; });
  EXPECT_TRUE(tier_entries().empty());
}

TEST_F(SnapshotStoreTest, MaintenanceKeepsOneSlotSpare) {
  // Both slots are taken, so maintenance that is not stopped demotes the older a (#1@20) to leave
  // one slot free.
  make_text_model(1024, 2, true);
  feed(tokens(20, 11));
  const auto a = text_->save();
  feed(tokens(20, 12));
  const auto b = text_->save();
  tier_entries();
  text_->maintain([] { return true; });
  EXPECT_TRUE(tier_entries().empty()) << "a stop request leaves the slots alone";
  text_->maintain([] { return false; });
  const auto entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "spare demote", 1, 20));
  EXPECT_EQ(text_->store().free_slots(), 1u);
}

TEST_F(SnapshotStoreTest, ARestoredHostSnapshotMovesBackIntoAFreeSlot) {
  // With a single slot, saving b demotes a. Dropping b frees the slot, and restoring a promotes it
  // back to 0 host bytes.
  make_text_model(1024, 1, true);
  const auto prompt = tokens(60, 13);
  feed(prompt);
  const auto a = text_->save();
  text_->forward(tokens(1, 14), LogitsMode::last);
  const Row expected = last();
  auto b = text_->save();
  auto entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "full demote", 1, 60));
  b.reset();
  text_->restore(a);
  entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "promote", 1, 60));
  EXPECT_EQ(a->bytes(), 0u);
  text_->forward(tokens(1, 14), LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(expected, last()));
}

TEST_F(SnapshotStoreTest, SplitCacheRefusesAHostCopyBeforeTheQueuedCopyRan) {
  // In the split cache a save queues a stream copy. A second save before any decode throws and
  // resets the model to size 0, which is why the prompt is fed again below.
  make_text_model(1024, 1, false);
  feed(tokens(30, 15));
  const auto a = text_->save();
  EXPECT_TRUE(text_->store().stream_copy_queued());
  EXPECT_EQ(error_of([&] { text_->save(); }), "Split KV: a stream copy is still queued; decode before saving");
  EXPECT_EQ(text_->size(), 0) << "a failed save resets the model";

  // With a decode between them the same two saves work: the first is demoted to make room.
  feed(tokens(30, 15));
  const auto b = text_->save();
  text_->forward(tokens(1, 16), LogitsMode::last);
  const Row expected = last();
  EXPECT_FALSE(text_->store().stream_copy_queued());
  const auto c = text_->save();
  tier_entries();
  text_->restore(b);
  text_->forward(tokens(1, 16), LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(expected, last()));
}

// In the unified cache a resident save shares every sliding-window cell with its slot; once the
// sequence has filled that cache, the next decode finds no free cell and the snapshot is demoted.
TEST_F(SnapshotStoreTest, AFullSlidingCacheDemotesTheSnapshotSharingIt) {
  // The tiny model's sliding window fills after 1100 tokens. The GPU-turn hooks count entries and
  // exits: two of each mean one refused decode and one retry after a was demoted.
  make_text_model(2048, 2, true);
  const auto prompt = tokens(1100, 16);
  feed(prompt);
  const auto a = text_->save();
  tier_entries();
  int entered = 0;
  int left = 0;
  install_gpu_turns({[&] { ++entered; }, [&] { ++left; }});
  text_->forward(tokens(1, 17), LogitsMode::last);
  install_gpu_turns({});
  EXPECT_EQ(entered, 2) << "one refused decode and its retry";
  EXPECT_EQ(left, 2);
  const auto entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "kv-full demote", 1, 1100));
  EXPECT_GT(a->bytes(), 0u);
  const Row expected = last();
  text_->clear();
  // Rebuilding from scratch gives the same logits as the decode that followed the demotion, so the
  // demotion kept the state.
  feed(prompt);
  text_->forward(tokens(1, 17), LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(expected, last()));
}

// Compacted saves share only the window's cells, so the main cache fills first: two resident
// snapshots of 4095 and 4096 tokens take all 4096 + 4096 cells of the unified cache.
TEST_F(SnapshotStoreTest, AFullCacheDemotesTheLeastRecentSnapshotAndRetries) {
  ScopedEnv compact("PIMLET_LLAMA_COMPACT", "1");
  make_text_model(4096, 2, true);
  feed(tokens(4095, 17));
  const auto a = text_->save();
  text_->forward(tokens(1, 18), LogitsMode::last);
  const Row first_next = last();
  text_->clear();
  feed(tokens(4096, 19));
  const auto b = text_->save();
  text_->clear();
  EXPECT_TRUE(tier_entries().empty());

  int entered = 0;
  int left = 0;
  install_gpu_turns({[&] { ++entered; }, [&] { ++left; }});
  // Eight new tokens find no free cell. The least recent snapshot, a, is demoted and the decode
  // retried, while b stays resident.
  feed(tokens(8, 20));
  install_gpu_turns({});
  EXPECT_EQ(entered, 2) << "one refused decode and its retry";
  EXPECT_EQ(left, 2);
  auto entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "kv-full demote", 1, 4095));
  EXPECT_GT(a->bytes(), 0u);
  EXPECT_EQ(b->bytes(), 0u);

  // Restoring the demoted a promotes it back, and its next logits match those from before.
  text_->restore(a);
  entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "promote", 1, 4095));
  text_->forward(tokens(1, 18), LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(first_next, last()));
}

TEST_F(SnapshotStoreTest, AFullCacheWithNothingToDemoteFails) {
  make_text_model(4096, 2, true);
  // Cells that the store does not own fill the cache: sequence 2 decoded behind its back.
  llama_batch batch = llama_batch_init(512, 0, 1);
  // Sequence 2 is fed 4608 tokens in nine batches of 512 without logits. The store owns none of
  // these cells, so it has nothing to demote when the cache is full.
  for (std::int32_t at = 0; at < 4096 + 512; at += 512) {
    for (std::int32_t i = 0; i < 512; ++i) {
      batch.token[i] = 1000 + i;
      batch.pos[i] = at + i;
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 2;
      batch.logits[i] = 0;
    }
    batch.n_tokens = 512;
    ASSERT_EQ(llama_decode(model_->context, batch), 0);
  }
  llama_batch_free(batch);
  // The failed feed throws, resets the text model, and leaves sequence 0 empty.
  EXPECT_EQ(error_of([&] { feed(tokens(4096, 21)); }), "Gemma cache capacity/position exceeded");
  EXPECT_EQ(text_->size(), 0);
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(model_->context), 0), -1);
}

TEST_F(SnapshotStoreTest, CompactionBeforeAResidentSaveKeepsTheState) {
  ScopedEnv compact("PIMLET_LLAMA_COMPACT", "1");
  make_text_model(1024, 2, true);
  const auto prompt = tokens(300, 22);
  feed(prompt);
  const auto a = text_->save();
  text_->forward(tokens(2, 23), LogitsMode::last);
  const Row expected = last();
  text_->restore(a);
  text_->forward(tokens(2, 23), LogitsMode::last);
  EXPECT_TRUE(same_up_to_rounding(expected, last()));
}

TEST_F(SnapshotStoreTest, StoreRefusesANegativeFarDistance) {
  load(512, 2, true);
  // Besides a negative distance in the constructor, the variable is refused when it is set but
  // empty, not a number, or 262145; 262144 is accepted, so the bound is inclusive.
  EXPECT_EQ(error_of([&] { SnapshotStore store(*model_, -1); }), "Far snapshot distance must be >= 0");
  ScopedEnv far("PIMLET_LLAMA_FAR", "12x");
  EXPECT_EQ(error_of([&] { LlamaTextModel text(*model_); }), "PIMLET_LLAMA_FAR must be a token count");
  ScopedEnv far_empty("PIMLET_LLAMA_FAR", "");  // set but empty is not "unset"
  EXPECT_EQ(error_of([&] { LlamaTextModel text(*model_); }), "PIMLET_LLAMA_FAR must be a token count");
  ScopedEnv far_big("PIMLET_LLAMA_FAR", "262145");
  EXPECT_EQ(error_of([&] { LlamaTextModel text(*model_); }), "PIMLET_LLAMA_FAR must be a token count");
  ScopedEnv far_ok("PIMLET_LLAMA_FAR", "262144");
  EXPECT_EQ(error_of([&] { LlamaTextModel text(*model_); }), "(no error)");
}

// With a host buffer type (the CPU's stands in for a device's pinned memory) the store keeps
// spare buffers that its pool thread prepares while the worker is idle.
TEST_F(SnapshotStoreTest, PoolPreparesSpareBuffersForDemotions) {
  load(1024, 2, true);
  // Built directly with a far distance of 512 and the CPU buffer type; with resident slots, the
  // store has a pool.
  SnapshotStore store(*model_, 512, ggml_backend_cpu_buffer_type());
  ASSERT_NE(store.pool(), nullptr);
  llama_batch batch = llama_batch_init(512, 0, 1);
  // Decodes count tokens of sequence 0 at positions from onward, asking for logits only on the
  // last one. It then clears the store's queued stream copy, because the store is driven here
  // without the text model.
  auto decode = [&](std::int32_t from, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
      batch.token[i] = 2000 + from + i;
      batch.pos[i] = from + i;
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = i == count - 1;
    }
    batch.n_tokens = count;
    ASSERT_EQ(llama_decode(model_->context, batch), 0);
    store.clear_stream_copy();
  };
  decode(0, 300);
  // a and b both hold 300 tokens and take both slots.
  auto a = store.save(300);
  auto b = store.save(300);
  // 64 MiB steps with one step to spare: the state of these snapshots is far below one step.
  constexpr std::uint64_t kSlab = 128ull << 20;

  // The first pass sizes the buffers and asks for four; stopped before it demotes for a spare slot.
  int calls = 0;
  // The first stop check returns false and the second returns true, so the pass sizes the buffers
  // and asks for four but stops before demoting.
  store.maintain([&] { return ++calls > 1; });
  EXPECT_TRUE(tier_entries().empty());
  EXPECT_EQ(store.slab(), kSlab);
  // Waiting for the pool thread lets all four buffers be allocated before the stopped pass below
  // logs them.
  store.pool()->wait_idle();
  store.maintain([] { return true; });
  EXPECT_EQ(tier_entries(), std::vector<std::string>(4, "pool +128.0MB"));
  EXPECT_EQ(store.spare_count(), 4u);
  EXPECT_EQ(store.host_bytes(), 4 * kSlab);

  decode(300, 10);
  auto c = store.save(310);  // no free slot: a is demoted into a spare buffer
  store.flush_log();
  auto entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "full demote", 1, 300));
  EXPECT_GT(a->bytes(), 0u);
  EXPECT_EQ(store.spare_count(), 3u);
  // slab is unchanged, so the demotion used a prepared buffer.
  EXPECT_EQ(store.slab(), kSlab) << "no buffer was allocated on the worker";
  EXPECT_EQ(store.host_bytes(), 4 * kSlab);

  c.reset();
  // Restoring through the record returns the token count and promotes a, giving its host buffer
  // back as a spare.
  EXPECT_EQ(store.restore(*store.record_of(*a)), 300);
  EXPECT_EQ(store.spare_count(), 4u) << "the promoted snapshot's buffer is a spare again";
  EXPECT_EQ(a->bytes(), 0u);
  store.flush_log();
  entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(is_entry(entries[0], "promote", 1, 300));

  // Maintenance then keeps a slot spare, demoting into one of the prepared buffers.
  store.maintain([] { return false; });
  entries = tier_entries();
  ASSERT_EQ(entries.size(), 1u);
  // b (#2) is now the least recently used, because a was just promoted.
  EXPECT_TRUE(is_entry(entries[0], "spare demote", 2, 300));
  EXPECT_EQ(store.spare_count(), 3u);
  llama_batch_free(batch);
}

// Without a pool (no resident slots) freed host buffers are kept as spares up to four, the rest
// freed at once, and a later save reuses the best-fitting spare.
TEST_F(SnapshotStoreTest, KeepsAtMostFourSpareBuffers) {
  // With no resident slots there is no pool. Each of the six saves decodes one more token and
  // copies 1 to 6 tokens straight to the host.
  load(1024, 0, true);
  SnapshotStore store(*model_, 512, ggml_backend_cpu_buffer_type());
  EXPECT_EQ(store.pool(), nullptr);
  llama_batch batch = llama_batch_init(512, 0, 1);
  std::vector<std::shared_ptr<const Snapshot::Entry>> entries;
  for (std::int32_t i = 0; i < 6; ++i) {
    batch.token[0] = 3000 + i;
    batch.pos[0] = i;
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = 1;
    batch.n_tokens = 1;
    ASSERT_EQ(llama_decode(model_->context, batch), 0);
    entries.push_back(store.save(i + 1));
  }
  llama_batch_free(batch);
  std::uint64_t sizes = 0;
  for (const auto& entry : entries) sizes += entry->bytes();
  EXPECT_EQ(store.spare_count(), 0u);
  entries.clear();
  // reap keeps four of the six freed buffers as spares and frees the other two, so the host bytes
  // fall below the sum of the sizes.
  store.reap();
  EXPECT_EQ(store.spare_count(), 4u);
  EXPECT_TRUE(store.records().empty());
  const std::uint64_t spares = store.host_bytes();
  EXPECT_GT(spares, 0u);
  EXPECT_LT(spares, sizes);
  // Removing every position from 1 onward leaves one token; save(1) then reuses a spare, and the
  // host bytes stay the same.
  llama_memory_seq_rm(llama_get_memory(model_->context), 0, 1, -1);
  const auto again = store.save(1);
  EXPECT_EQ(store.spare_count(), 3u) << "a spare was reused";
  EXPECT_EQ(store.host_bytes(), spares);
}

}  // namespace
}  // namespace pimlet::llama
