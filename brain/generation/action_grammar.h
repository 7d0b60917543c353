#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::llama {

// The byte pieces of one vocabulary as the action grammar needs them. Built once per vocabulary
// (the llama adapter caches one per llama vocabulary; tests build one from a piece list) and
// shared by every grammar over it.
class ActVocab {
 public:
  // raw: the bytes of each token with special tokens rendered; end_of_generation: one flag per id.
  ActVocab(std::vector<std::string> raw, const std::vector<bool>& end_of_generation);

  std::int32_t size() const { return static_cast<std::int32_t>(raw_.size()); }
  const std::string& raw(std::int32_t id) const { return raw_[static_cast<std::size_t>(id)]; }
  // The raw piece cut before its first NUL byte.
  std::string_view trimmed(std::int32_t id) const;
  bool end_of_generation(std::int32_t id) const { return eog_[static_cast<std::size_t>(id)]; }
  const std::vector<std::int32_t>& end_of_generation_tokens() const { return eog_list_; }
  // Ascending ids whose trimmed piece starts with ASCII byte b (end-of-generation tokens excluded).
  const std::vector<std::int32_t>& bucket(unsigned char b) const { return buckets_[b]; }

 private:
  std::vector<std::string> raw_;
  std::vector<std::size_t> trimmed_size_;
  std::vector<bool> eog_;
  std::vector<std::int32_t> eog_list_;
  std::array<std::vector<std::int32_t>, 128> buckets_;
};

// Keeps the action part of a jar reply ("ACT:" lines and an optional "WANT:" line) inside a fixed
// language: a lazily determinised automaton over ASCII bytes, turned into the list of tokens that
// may come next. The tables are shared process-wide per (vocabulary, word list); a grammar is the
// cursor of one generation.
class ActGrammar {
 public:
  static constexpr std::int32_t dead = -2;
  static constexpr std::int32_t not_begun = -1;

  class Tables {
   public:
    static constexpr std::int32_t initial = 0;

    Tables(std::shared_ptr<const ActVocab> vocab, const std::vector<std::string>& words);
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;

    // Tokens that may come next in a state: end-of-generation tokens first where the reply could
    // stop. Computed once per state; the list never changes afterwards and lives as long as the
    // tables, so it may be read after the call returns.
    const std::vector<std::int32_t>& allowed(std::int32_t state);
    bool accepting(std::int32_t state);
    // The state after the bytes, or dead.
    std::int32_t walk(std::int32_t state, std::string_view bytes);

    const ActVocab& vocab() const { return *vocab_; }
    std::size_t state_count();

   private:
    struct NfaState {
      std::bitset<128> bytes;
      std::int32_t target = -1;
      std::vector<std::int32_t> epsilon;
    };
    struct DfaState {
      std::vector<std::int32_t> nfa;
      std::array<std::int32_t, 128> next;
      bool accepting = false;
      std::unique_ptr<const std::vector<std::int32_t>> allowed;
    };
    struct Fragment {
      std::int32_t start;
      std::int32_t end;
    };

    std::int32_t add_state();
    std::int32_t byte_state(const std::bitset<128>& bytes);
    Fragment literal(std::string_view text);
    Fragment kind(const std::vector<std::string>& words);
    Fragment target();
    Fragment optional(Fragment inner);
    Fragment choice(std::span<const Fragment> options);
    Fragment sequence(std::span<const Fragment> parts);
    void link(std::int32_t from, std::int32_t to);
    std::int32_t state_for(std::vector<std::int32_t> closure_of);
    std::int32_t step(std::int32_t state, unsigned char byte);
    std::int32_t walk_locked(std::int32_t state, std::string_view bytes);

    std::mutex mutex_;
    std::shared_ptr<const ActVocab> vocab_;
    std::vector<NfaState> nfa_;
    std::int32_t start_ = 0;
    std::int32_t accept_ = 0;
    std::map<std::vector<std::int32_t>, std::int32_t> index_;
    std::vector<DfaState> dfa_;
  };

  // The grammar of a vocabulary and word list, sharing the tables of any live grammar with the same
  // pair. Words that are not 1..64 bytes of a-z, 0-9 and "_" are dropped.
  static ActGrammar make(std::shared_ptr<const ActVocab> vocab, std::span<const std::string> words);
  // Entries of the shared table cache: the pairs whose tables were alive at the last make, and its own.
  static std::size_t cached_tables();

  // Advances over one generated token (before the token reaches the output stream).
  void accept(std::int32_t token);

  std::int32_t cursor() const { return cursor_; }
  void set_cursor(std::int32_t state) { cursor_ = state; }
  Tables& tables() const { return *tables_; }

 private:
  explicit ActGrammar(std::shared_ptr<Tables> tables) : tables_(std::move(tables)) {}

  std::shared_ptr<Tables> tables_;
  std::int32_t cursor_ = not_begun;
  std::string pending_;  // raw pieces before the action part begins
};

}  // namespace pimlet::llama
