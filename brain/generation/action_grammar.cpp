/*
 * Compiles a fixed grammar for the action part of a reply into an NFA made of fragments, then
 * determinises it lazily. Each DFA state is a sorted epsilon closure that index_ finds again; its
 * byte transitions and its allowed-token list are filled in on first use, under the tables' mutex.
 * ActVocab groups tokens by the first byte of their NUL-trimmed piece, so allowed() only walks
 * tokens whose first byte the state can take. make() shares tables per vocabulary and kept word
 * list through a weak cache. An ActGrammar cursor buffers raw text until a newline followed by
 * ACT: appears, then walks each token's piece through the shared tables.
 */
#include "brain/generation/action_grammar.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace pimlet::llama {

namespace {

// kind() accepts any one byte of this set or one of the kept words.
constexpr std::string_view code_letters = "LMFPDERISYZKBGWQXHVUA";
// kept_word drops longer words, so make() keeps only words of 1..64 bytes.
constexpr std::size_t max_word_bytes = 64;
// Prefix of the error thrown when a walk reaches the dead state; the offending text is appended.
const std::string empty_stack = "Unexpected empty grammar stack after accepting piece: ";

// Marks each given byte. Every caller passes ASCII, and bitset::set throws out_of_range for a byte
// of 128 or more.
std::bitset<128> byte_set(std::string_view bytes) {
  std::bitset<128> set;
  for (const char c : bytes) set.set(static_cast<unsigned char>(c));
  return set;
}

// Target bytes: ASCII letters of both cases, digits, '_' and '-'.
std::bitset<128> target_set() {
  std::bitset<128> set;
  for (int c = 'A'; c <= 'Z'; ++c) set.set(static_cast<std::size_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) set.set(static_cast<std::size_t>(c));
  for (int c = '0'; c <= '9'; ++c) set.set(static_cast<std::size_t>(c));
  set.set('_');
  set.set('-');
  return set;
}

// Only lowercase letters, digits and '_' pass, so no kept word can hold ':' or a newline.
bool kept_word(const std::string& word) {
  if (word.empty() || word.size() > max_word_bytes) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Whole text when there is no NUL: find gives npos and substr clamps the length.
std::string_view before_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

ActVocab::ActVocab(std::vector<std::string> raw, const std::vector<bool>& end_of_generation) : raw_(std::move(raw)) {
  const std::size_t n = raw_.size();
  trimmed_size_.resize(n);
  eog_.assign(n, false);
  for (std::size_t id = 0; id < n; ++id) {
    trimmed_size_[id] = before_nul(raw_[id]).size();
    // Ids past the end of the flag list count as ordinary tokens.
    eog_[id] = id < end_of_generation.size() && end_of_generation[id];
    const auto token = static_cast<std::int32_t>(id);
    // End-of-generation tokens go only to eog_list_, never into a bucket.
    if (eog_[id]) {
      eog_list_.push_back(token);
      continue;
    }
    // Tokens whose trimmed piece is empty or starts with a byte of 0x80 or more land in no bucket,
    // so allowed() never offers them.
    if (trimmed_size_[id] == 0) continue;
    const auto first = static_cast<unsigned char>(raw_[id][0]);
    if (first < 0x80) buckets_[first].push_back(token);
  }
}

std::string_view ActVocab::trimmed(std::int32_t id) const {
  const auto index = static_cast<std::size_t>(id);
  // No range check: id must lie in 0..size()-1.
  return std::string_view(raw_[index]).substr(0, trimmed_size_[index]);
}

// ---- automaton -------------------------------------------------------------------------------

std::int32_t ActGrammar::Tables::add_state() {
  nfa_.emplace_back();
  return static_cast<std::int32_t>(nfa_.size() - 1);
}

// A byte state has a single byte transition, to a fresh target state that the caller links onward;
// all other moves are epsilon links.
std::int32_t ActGrammar::Tables::byte_state(const std::bitset<128>& bytes) {
  const std::int32_t state = add_state();
  const std::int32_t target = add_state();
  nfa_[static_cast<std::size_t>(state)].bytes = bytes;
  nfa_[static_cast<std::size_t>(state)].target = target;
  return state;
}

void ActGrammar::Tables::link(std::int32_t from, std::int32_t to) {
  nfa_[static_cast<std::size_t>(from)].epsilon.push_back(to);
}

// One byte state per character, chained by epsilon links; empty text gives a fragment whose start
// is its end. Example: ":" makes three states: start, the ':' state and its target.
ActGrammar::Tables::Fragment ActGrammar::Tables::literal(std::string_view text) {
  const std::int32_t start = add_state();
  std::int32_t end = start;
  for (const char c : text) {
    const std::int32_t state = byte_state(byte_set(std::string_view(&c, 1)));
    link(end, state);
    end = nfa_[static_cast<std::size_t>(state)].target;
  }
  return {start, end};
}

ActGrammar::Tables::Fragment ActGrammar::Tables::kind(const std::vector<std::string>& words) {
  std::vector<Fragment> options;
  const std::int32_t letter = byte_state(byte_set(code_letters));
  options.push_back({letter, nfa_[static_cast<std::size_t>(letter)].target});
  for (const std::string& word : words) options.push_back(literal(word));
  return choice(options);
}

// One or more target bytes: after each byte the automaton may loop back for another or leave, so
// an empty target never matches.
ActGrammar::Tables::Fragment ActGrammar::Tables::target() {
  const std::int32_t state = byte_state(target_set());
  const std::int32_t after = nfa_[static_cast<std::size_t>(state)].target;
  const std::int32_t end = add_state();
  link(after, state);
  link(after, end);
  return {state, end};
}

ActGrammar::Tables::Fragment ActGrammar::Tables::optional(Fragment inner) {
  const std::int32_t start = add_state();
  const std::int32_t end = add_state();
  link(start, inner.start);
  link(start, end);
  link(inner.end, end);
  return {start, end};
}

// Any option may be taken; every option's end leads to the shared end.
ActGrammar::Tables::Fragment ActGrammar::Tables::choice(std::span<const Fragment> options) {
  const std::int32_t start = add_state();
  const std::int32_t end = add_state();
  for (const Fragment& option : options) {
    link(start, option.start);
    link(option.end, end);
  }
  return {start, end};
}

// parts must not be empty, since front() and back() are undefined on an empty span.
ActGrammar::Tables::Fragment ActGrammar::Tables::sequence(std::span<const Fragment> parts) {
  for (std::size_t i = 1; i < parts.size(); ++i) link(parts[i - 1].end, parts[i].start);
  return {parts.front().start, parts.back().end};
}

ActGrammar::Tables::Tables(std::shared_ptr<const ActVocab> vocab, const std::vector<std::string>& words)
    : vocab_(std::move(vocab)) {
  // Each call builds fresh states. Linking adds epsilon edges to a fragment's own states, so a
  // fragment used twice would join unrelated paths.
  const auto action = [&] {
    const Fragment parts[] = {literal("ACT:"), kind(words), literal(":"), target()};
    return sequence(parts);
  };
  const auto line_then = [&](Fragment next) {
    const Fragment parts[] = {literal("\n"), next};
    return sequence(parts);
  };

  // One to three action lines: a second is optional after the first, and a third only after a
  // second.
  const Fragment third = optional(line_then(action()));
  const Fragment second_parts[] = {line_then(action()), third};
  const Fragment actions_parts[] = {action(), optional(sequence(second_parts))};
  const Fragment actions = sequence(actions_parts);

  const Fragment ends[] = {literal("meal"), literal("return"), literal("quiet")};
  const Fragment want_parts[] = {literal("WANT:"), kind(words), literal(":"), target(), literal(":"), choice(ends)};
  const Fragment want = sequence(want_parts);

  // A body is the literal ACT:N:- or the action lines, optionally followed by one WANT line.
  const Fragment head[] = {literal("ACT:N:-"), actions};
  const Fragment body_parts[] = {choice(head), optional(line_then(want))};
  const Fragment body = sequence(body_parts);

  // A reply is the bare ACT:C:- or a body, then at most one newline; ACT:C:- takes no WANT line.
  const Fragment reply_head[] = {literal("ACT:C:-"), body};
  const Fragment reply_parts[] = {choice(reply_head), optional(literal("\n"))};
  const Fragment reply = sequence(reply_parts);
  start_ = reply.start;
  accept_ = reply.end;
  // dfa_ is still empty here, so the start closure gets id 0, the value of Tables::initial.
  state_for({start_});
}

// Epsilon closure, sorted and without duplicates, becomes a DFA state (found again by its list).
std::int32_t ActGrammar::Tables::state_for(std::vector<std::int32_t> closure_of) {
  std::vector<bool> seen(nfa_.size(), false);
  std::vector<std::int32_t> closure;
  // Depth-first over epsilon links; seen keeps each NFA state once, even along cycles such as
  // target()'s loop.
  std::vector<std::int32_t> stack(closure_of.rbegin(), closure_of.rend());
  while (!stack.empty()) {
    const std::int32_t state = stack.back();
    stack.pop_back();
    if (seen[static_cast<std::size_t>(state)]) continue;
    seen[static_cast<std::size_t>(state)] = true;
    closure.push_back(state);
    const auto& next = nfa_[static_cast<std::size_t>(state)].epsilon;
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
  }
  // Sorting makes equal sets compare equal as index_ keys, so each set of NFA states maps to one
  // DFA state.
  std::sort(closure.begin(), closure.end());
  const auto found = index_.find(closure);
  if (found != index_.end()) return found->second;
  DfaState state;
  state.accepting = std::binary_search(closure.begin(), closure.end(), accept_);
  // -1 means not computed yet, which is distinct from dead (-2).
  state.next.fill(-1);
  state.nfa = closure;
  const auto id = static_cast<std::int32_t>(dfa_.size());
  dfa_.push_back(std::move(state));
  index_.emplace(std::move(closure), id);
  return id;
}

std::int32_t ActGrammar::Tables::step(std::int32_t state, unsigned char byte) {
  // Sets cover only 7-bit bytes, so a high byte never matches; dead and not_begun are negative and
  // lead to dead.
  if (state < 0 || byte >= 0x80) return dead;
  const auto index = static_cast<std::size_t>(state);
  if (dfa_[index].next[byte] != -1) return dfa_[index].next[byte];
  std::vector<std::int32_t> targets;
  for (const std::int32_t nfa : dfa_[index].nfa) {
    const NfaState& s = nfa_[static_cast<std::size_t>(nfa)];
    if (s.target >= 0 && s.bytes.test(byte)) targets.push_back(s.target);
  }
  // Several NFA states may take the same byte; their targets merge into one DFA state, made once
  // and cached in next.
  const std::int32_t next = targets.empty() ? dead : state_for(std::move(targets));
  dfa_[index].next[byte] = next;  // dfa_ may have grown: index again
  return next;
}

// Callers hold mutex_; step may grow dfa_ and index_.
std::int32_t ActGrammar::Tables::walk_locked(std::int32_t state, std::string_view bytes) {
  for (const char c : bytes) {
    state = step(state, static_cast<unsigned char>(c));
    if (state == dead) return dead;
  }
  return state;
}

std::int32_t ActGrammar::Tables::walk(std::int32_t state, std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  return walk_locked(state, bytes);
}

bool ActGrammar::Tables::accepting(std::int32_t state) {
  const std::lock_guard lock(mutex_);
  return state >= 0 && static_cast<std::size_t>(state) < dfa_.size() && dfa_[static_cast<std::size_t>(state)].accepting;
}

std::size_t ActGrammar::Tables::state_count() {
  const std::lock_guard lock(mutex_);
  return dfa_.size();
}

const std::vector<std::int32_t>& ActGrammar::Tables::allowed(std::int32_t state) {
  // Negative or unknown states get this shared empty list.
  static const std::vector<std::int32_t> none;
  const std::lock_guard lock(mutex_);
  if (state < 0 || static_cast<std::size_t>(state) >= dfa_.size()) return none;
  if (const auto& cached = dfa_[static_cast<std::size_t>(state)].allowed) return *cached;
  auto list = std::make_unique<std::vector<std::int32_t>>();
  // End-of-generation tokens come first, and only in accepting states.
  if (dfa_[static_cast<std::size_t>(state)].accepting) *list = vocab_->end_of_generation_tokens();
  for (unsigned char b = 0; b < 0x80; ++b) {
    // Only first bytes the state can take are tried; each candidate is walked in full, so a token
    // is kept only if its whole trimmed piece stays live.
    if (step(state, b) == dead) continue;
    for (const std::int32_t token : vocab_->bucket(b)) {
      if (walk_locked(state, vocab_->trimmed(token)) != dead) list->push_back(token);
    }
  }
  // dfa_ may have grown during the walks, so the slot is found again here. The list sits behind a
  // unique_ptr, so the returned reference outlives later growth of dfa_.
  auto& slot = dfa_[static_cast<std::size_t>(state)].allowed;
  slot = std::move(list);
  return *slot;
}

// ---- cursor ----------------------------------------------------------------------------------

namespace {

// Keyed by vocabulary address and kept word list; weak pointers let tables die with their last
// grammar.
struct TableCache {
  using Key = std::pair<const ActVocab*, std::vector<std::string>>;
  std::mutex mutex;
  std::map<Key, std::weak_ptr<ActGrammar::Tables>> entries;
};

TableCache& table_cache() {
  static TableCache cache;
  return cache;
}

}  // namespace

ActGrammar ActGrammar::make(std::shared_ptr<const ActVocab> vocab, std::span<const std::string> words) {
  // Filtering comes before the lookup, so lists that differ only in dropped words share tables.
  std::vector<std::string> kept;
  for (const std::string& word : words) {
    if (kept_word(word)) kept.push_back(word);
  }
  TableCache& cache = table_cache();
  const std::lock_guard lock(cache.mutex);
  // Expired entries go at every lookup: the tables were made with make_shared, so a dead entry still
  // holds their allocation, and every distinct word list would leave one behind.
  std::erase_if(cache.entries, [](const auto& entry) { return entry.second.expired(); });
  TableCache::Key key{vocab.get(), kept};
  std::weak_ptr<Tables>& slot = cache.entries[key];
  // Empty for a new key or one whose tables have died; both build fresh tables.
  std::shared_ptr<Tables> tables = slot.lock();
  if (!tables) {
    // A live entry's tables hold the vocabulary, so its address cannot have been reused meanwhile.
    tables = std::make_shared<Tables>(std::move(vocab), kept);
    slot = tables;
  }
  return ActGrammar(std::move(tables));
}

std::size_t ActGrammar::cached_tables() {
  TableCache& cache = table_cache();
  const std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

// Throws on an out-of-range id and on any token that leaves the language; cursor_ changes only
// after a successful walk.
void ActGrammar::accept(std::int32_t token) {
  const ActVocab& vocab = tables_->vocab();
  if (token < 0 || token >= vocab.size()) throw std::invalid_argument("ACT grammar: token out of range");
  // Before the action part any token passes, end-of-generation ones included. Raw pieces pile up
  // until a newline followed by ACT: appears. Example: pending "Ok.\nACT:" gives after = "ACT:",
  // walked from the initial state.
  if (cursor_ == not_begun) {
    pending_ += vocab.raw(token);
    // Fewer than five bytes cannot hold "\nACT:".
    if (pending_.size() < 5) return;
    const std::size_t newline = pending_.find("\nACT:");
    if (newline == std::string::npos) return;
    const std::string after = pending_.substr(newline + 1);
    const std::int32_t state = tables_->walk(Tables::initial, before_nul(after));
    if (state == dead) throw std::runtime_error(empty_stack + after);
    cursor_ = state;
    pending_.clear();
    return;
  }
  // Once begun, ordinary tokens walk their NUL-trimmed piece; a piece that trims to nothing is
  // skipped.
  if (!vocab.end_of_generation(token)) {
    const std::string_view piece = vocab.trimmed(token);
    if (piece.empty()) return;
    const std::int32_t state = tables_->walk(cursor_, piece);
    if (state == dead) throw std::runtime_error(empty_stack + std::string(piece));
    cursor_ = state;
    return;
  }
  // An end-of-generation token is accepted only where the reply may stop; cursor_ stays where it
  // was.
  if (!tables_->accepting(cursor_)) {
    throw std::runtime_error("ACT grammar: end of generation before the grammar is complete");
  }
}

}  // namespace pimlet::llama
