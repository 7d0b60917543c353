#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brain/model/text_model.h"
#include "brain/sampling/gemma_tokenizer.h"

namespace pimlet::llama {

// Snapshots of prompt prefixes under short keys, so that a request decodes only the part of its
// prompt that no stored prefix covers. An entry's snapshot holds every token of its text but the
// last: whoever restores it decodes that token and gets fresh logits. Entries built here also keep
// the chunk sizes they were decoded in, so another cache can rebuild them exactly.
// Brain worker thread only. Copies share the snapshots (a session copies its cache to roll back).
class PrefixCache {
 public:
  using KeySet = std::unordered_set<std::string>;
  using CancelCheck = std::function<bool()>;

  static constexpr std::size_t max_key_bytes = 256;
  static constexpr std::size_t max_text_bytes = 16777216;
  static constexpr std::size_t max_pinned = 64;
  static constexpr std::uint64_t max_chunk = 512;
  static constexpr std::uint64_t default_limit = 8;

  // Figures of a prefill: tokens in the entry (all but the held-back one), tokens covered by the
  // restored base, tokens decoded now (prefix - reused).
  struct Result {
    std::uint64_t prefix = 0;
    std::uint64_t reused = 0;
    std::uint64_t decoded = 0;
  };

  // What to restore and what to decode after it.
  struct Resume {
    std::shared_ptr<const Snapshot::Entry> snapshot;
    std::vector<std::int32_t> tokens;
  };

  // extend's answer: the base's snapshot, the tokens still to decode (the base's held-back token
  // first) and the figures as prefill would give them.
  struct Extension {
    std::shared_ptr<const Snapshot::Entry> snapshot;
    std::vector<std::int32_t> tokens;
    Result counts;
  };

  // What it takes to rebuild an entry in another cache: prefill(key, text, "", false, chunks).
  struct Recipe {
    std::string text;
    std::vector<std::uint64_t> chunks;
  };

  class Capacity : public std::invalid_argument {
   public:
    Capacity();
  };
  class Cancelled : public std::runtime_error {
   public:
    Cancelled();
  };

  PrefixCache(TextModel& model, GemmaTokenizer tokenizer);

  // Makes key hold text, restoring base_key's snapshot first when one is given. The model must be
  // idle; it is left empty. A recipe (no base allowed) replays a known chunking.
  Result prefill(std::string_view key, std::string_view text, std::string_view base_key = {}, bool drop_base = false,
                 std::span<const std::uint64_t> recipe = {}, const CancelCheck& cancel = {},
                 std::uint64_t reply_budget = 0);

  // The base's snapshot and the rest of text's tokens, for a decode the caller runs (and may adopt
  // under key). Removes key's old entry.
  Extension extend(std::string_view key, std::string_view text, std::string_view base_key, bool drop_base,
                   std::uint64_t reply_budget = 0);

  // The snapshot and the held-back token that stand at the end of key's text.
  Resume prepare(std::string_view key, bool drop);

  // Stores a state made elsewhere: tokens hold one more than the snapshot. No replay recipe.
  void adopt(std::string_view key, std::string_view text, std::vector<std::int32_t> tokens,
             std::shared_ptr<const Snapshot::Entry> snapshot);

  void set_pinned(const KeySet& keys);
  const KeySet& pinned() const { return pinned_; }

  // Drops every entry neither pinned nor in keys; returns how many went.
  std::size_t retain(const KeySet& keys);

  Recipe recipe(std::string_view key) const;
  std::uint64_t length(std::string_view key) const;  // the entry's tokens - 1
  bool contains(std::string_view key) const;
  bool has_text(std::string_view key, std::string_view text) const;
  bool covers(std::string_view key, std::string_view text) const;  // key's text begins text
  KeySet keys() const;

  // Exchanges entries, pinned sets and use counters with a cache of the same model and limit.
  void swap(PrefixCache& other);

  // Marks key as just used (a reused typing prefill); false when key has no entry.
  bool touch(std::string_view key);
  // Direct removal by the session: never changes the pinned set; a missing key does nothing.
  bool erase(std::string_view key);
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t use_counter() const { return use_counter_; }
  // Milliseconds of the base restore of the last prefill; 0 when it restored nothing.
  double last_restore_ms() const { return last_restore_ms_; }

 private:
  struct Entry {
    std::string text;
    std::vector<std::int32_t> tokens;
    std::shared_ptr<const Snapshot::Entry> snapshot;
    std::uint64_t stamp = 0;
    std::vector<std::uint64_t> recipe;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using EntryMap = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

  std::vector<std::int32_t> encode_after(const Entry* base, std::string_view text) const;
  const Entry& entry(std::string_view key) const;
  void check_capacity(std::size_t tokens, std::uint64_t reply_budget) const;
  static void check_boundary(const Entry& base, std::string_view text, std::span<const std::int32_t> tokens);
  void evict(std::size_t keep_at_most);

  TextModel* model_;
  GemmaTokenizer tokenizer_;
  std::uint64_t limit_ = default_limit;
  std::uint64_t use_counter_ = 0;
  EntryMap entries_;
  KeySet pinned_{"sys"};
  double last_restore_ms_ = 0;
};

}  // namespace pimlet::llama
