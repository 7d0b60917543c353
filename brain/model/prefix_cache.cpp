/*
 * Keeps a keyed cache of prompt prefixes. Each entry holds its text, its tokens, a model snapshot
 * covering all but the last token, a recency stamp, and the chunk sizes used to build it. prefill
 * tokenizes the text, restores a base entry when one is named, forwards the remaining tokens in
 * chunks, saves a snapshot and clears the model again. extend and prepare leave the model
 * untouched: they hand back a snapshot and the tokens still to feed, and adopt stores what the
 * caller built. Prefill, extend and prepare all require an idle model. Eviction drops the entry
 * with the lowest stamp among unpinned keys.
 */
#include "brain/model/prefix_cache.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "platform/steady_clock.h"

namespace pimlet::llama {

namespace {

const char* const idle_prefill = "Prefix prefill requires idle model";
const char* const bad_input = "Invalid Gemma prefix input";

bool valid_key(std::string_view key) { return !key.empty() && key.size() <= PrefixCache::max_key_bytes; }

std::uint64_t sum(std::span<const std::uint64_t> chunks) {
  std::uint64_t total = 0;
  for (const std::uint64_t c : chunks) total += c;
  return total;
}

}  // namespace

PrefixCache::Capacity::Capacity() : std::invalid_argument("Gemma prefix plus reply budget exceeds context capacity") {}

PrefixCache::Cancelled::Cancelled() : std::runtime_error("prefill cancelled") {}

PrefixCache::PrefixCache(TextModel& model, GemmaTokenizer tokenizer)
    : model_(&model), tokenizer_(std::move(tokenizer)) {}

const PrefixCache::Entry& PrefixCache::entry(std::string_view key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) throw std::out_of_range("Unknown Gemma prefix key");
  return it->second;
}

// Text that extends a cached text is tokenized again only after the last marker-like special token
// of the cache: BPE across that boundary could merge differently, and the specials pin it down.
std::vector<std::int32_t> PrefixCache::encode_after(const Entry* base, std::string_view text) const {
  if (base == nullptr || base->tokens.empty() || !text.starts_with(base->text)) {
    return tokenizer_.encode(text);
  }
  const std::vector<std::int32_t>& cached = base->tokens;
  const std::string_view cached_text = base->text;
  // Walks the cached tokens from the end. It looks for a token that decodes to nothing with the
  // flag set and to "<...>" without it.
  for (std::size_t k = cached.size(); k >= 1; --k) {
    const std::int32_t t = cached[k - 1];
    const std::span<const std::int32_t> one(&cached[k - 1], 1);
    if (!tokenizer_.decode(one, true).empty()) continue;
    const std::string s = tokenizer_.decode(one, false);
    if (s.size() < 2 || s.front() != '<' || s.back() != '>') continue;
    // Finds that marker's text in the cached text as many times as the token occurs up to k. For
    // cached [A, <x>, B, <x>, C] with k = 4, it finds "<x>" twice and cuts the text after the
    // second match.
    const auto occurrences = std::count(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(k), t);
    std::size_t from = 0;
    std::size_t end = std::string_view::npos;
    for (std::ptrdiff_t found = 0; found < occurrences; ++found) {
      const std::size_t at = cached_text.find(s, from);
      if (at == std::string_view::npos) {
        end = std::string_view::npos;
        break;
      }
      end = at + s.size();
      from = end;
    }
    // If the text shows fewer occurrences than the tokens do, the search gives up and the whole
    // text is tokenized afresh.
    if (end == std::string_view::npos) break;
    std::vector<std::int32_t> tokens(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(k));
    const std::vector<std::int32_t> rest = tokenizer_.encode(text.substr(end));
    tokens.insert(tokens.end(), rest.begin(), rest.end());
    return tokens;
  }
  return tokenizer_.encode(text);
}

void PrefixCache::check_capacity(std::size_t tokens, std::uint64_t reply_budget) const {
  const auto capacity = static_cast<std::uint64_t>(std::max<std::int32_t>(model_->capacity(), 0));
  // Empty input is rejected, and a negative model capacity counts as 0. With capacity 8192 and a
  // reply budget of 1024, at most 7168 tokens pass. The subtraction is done only after capacity >=
  // reply_budget has been checked.
  if (tokens == 0 || capacity < reply_budget || capacity - reply_budget < tokens) throw Capacity();
}

void PrefixCache::check_boundary(const Entry& base, std::string_view text, std::span<const std::int32_t> tokens) {
  // Entries always hold at least one token, because prefill and adopt reject empty ones. Only the
  // held tokens, which are the ones inside the snapshot, must match the new tokenization.
  const std::size_t held = base.tokens.size() - 1;
  if (!text.starts_with(base.text) || tokens.empty() || held > tokens.size() - 1 ||
      !std::equal(base.tokens.begin(), base.tokens.begin() + static_cast<std::ptrdiff_t>(held), tokens.begin())) {
    throw std::invalid_argument("bad boundary");
  }
}

void PrefixCache::evict(std::size_t keep_at_most) {
  // Each pass scans every entry for the oldest unpinned one, so eviction is quadratic in the entry
  // count.
  while (entries_.size() > keep_at_most) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (pinned_.contains(it->first)) continue;
      if (oldest == entries_.end() || it->second.stamp < oldest->second.stamp) oldest = it;
    }
    if (oldest == entries_.end()) return;  // everything left is pinned
    entries_.erase(oldest);
  }
}

PrefixCache::Result PrefixCache::prefill(std::string_view key, std::string_view text, std::string_view base_key,
                                         bool drop_base, std::span<const std::uint64_t> recipe,
                                         const CancelCheck& cancel, std::uint64_t reply_budget) {
  last_restore_ms_ = 0;
  if (model_->size() != 0) throw std::logic_error(idle_prefill);
  if (!valid_key(key) || text.size() > max_text_bytes) throw std::invalid_argument(bad_input);

  const auto base_it = base_key.empty() ? entries_.end() : entries_.find(base_key);
  const Entry* known_base = base_it == entries_.end() ? nullptr : &base_it->second;
  std::vector<std::int32_t> tokens = encode_after(known_base, text);
  check_capacity(tokens.size(), reply_budget);
  // The last token is withheld from the snapshot, so a later forward of it yields logits. p is the
  // count actually fed.
  const std::uint64_t p = tokens.size() - 1;

  if (!recipe.empty()) {
    std::uint64_t running = 0;
    // An explicit recipe is allowed only without a base. Its chunks must each lie in [1,
    // max_chunk] and sum exactly to p. Comparing each chunk to p - running keeps the sum from
    // overflowing.
    bool ok = base_key.empty();
    for (const std::uint64_t chunk : recipe) {
      if (chunk < 1 || chunk > max_chunk || chunk > p - running) {
        ok = false;
        break;
      }
      running += chunk;
    }
    if (!ok || running != p) throw std::invalid_argument("Invalid prefill recipe");
  }

  // Re-prefilling an unchanged "sys" entry only refreshes its stamp and reports every token as
  // reused.
  if (key == "sys" && base_key.empty()) {
    const auto sys = entries_.find(key);
    if (sys != entries_.end() && sys->second.text == text && sys->second.tokens == tokens) {
      sys->second.stamp = ++use_counter_;
      return {p, p, 0};
    }
  }

  std::vector<std::uint64_t> chunks;
  std::uint64_t reused = 0;
  if (!base_key.empty()) {
    const Entry& base = entry(base_key);
    check_boundary(base, text, tokens);
    // The recipe and the snapshot are copied before a possible drop_base erase, which would
    // invalidate base. The new chunks are appended to the base's recipe, so the total replays the
    // whole prefix.
    chunks = base.recipe;
    const std::shared_ptr<const Snapshot::Entry> snapshot = base.snapshot;
    reused = base.tokens.size() - 1;
    const auto begin = platform::SteadyClock::now();
    if (snapshot) {
      model_->restore(snapshot);
    } else {
      model_->clear();  // an adopted one-token entry holds nothing to restore
    }
    last_restore_ms_ = platform::ms_since(begin);
    // base_it is valid here, since entry(base_key) would have thrown otherwise.
    base_it->second.stamp = ++use_counter_;
    if (drop_base) entries_.erase(base_it);
  }

  const auto check_cancel = [&] {
    if (cancel && cancel()) throw Cancelled();
  };
  std::uint64_t position = reused;
  if (recipe.empty()) {
    while (position < p) {
      const std::uint64_t chunk = std::min<std::uint64_t>(max_chunk, p - position);
      check_cancel();
      model_->forward(std::span<const std::int32_t>(tokens).subspan(position, chunk), LogitsMode::none);
      chunks.push_back(chunk);
      position += chunk;
    }
  } else {
    chunks.assign(recipe.begin(), recipe.end());
    // Position starts at 0 here, because a recipe requires an empty base_key.
    for (const std::uint64_t chunk : recipe) {
      check_cancel();
      model_->forward(std::span<const std::int32_t>(tokens).subspan(position, chunk), LogitsMode::none);
      position += chunk;
    }
  }

  // The model is cleared after saving, so the idle-model precondition holds for the next call.
  // Eviction runs after the insert, so the new entry competes by its fresh stamp.
  std::shared_ptr<const Snapshot::Entry> snapshot = model_->save();
  Entry& stored = entries_[std::string(key)];
  stored.text.assign(text);
  stored.tokens = std::move(tokens);
  stored.snapshot = std::move(snapshot);
  stored.stamp = ++use_counter_;
  stored.recipe = std::move(chunks);
  model_->clear();
  evict(limit_);
  return {p, reused, p - reused};
}

PrefixCache::Extension PrefixCache::extend(std::string_view key, std::string_view text, std::string_view base_key,
                                           bool drop_base, std::uint64_t reply_budget) {
  if (model_->size() != 0) throw std::logic_error(idle_prefill);
  if (!valid_key(key) || text.size() > max_text_bytes || base_key.empty()) {
    throw std::invalid_argument(bad_input);
  }
  const auto base_it = entries_.find(base_key);
  if (base_it == entries_.end()) throw std::out_of_range("Unknown Gemma prefix key");
  Entry& base = base_it->second;
  std::vector<std::int32_t> tokens = encode_after(&base, text);
  check_capacity(tokens.size(), reply_budget);
  check_boundary(base, text, tokens);

  const std::size_t held = base.tokens.size() - 1;
  Extension out;
  out.snapshot = base.snapshot;
  // The returned tokens start at the base's withheld token. With a base of 101 tokens and 151 new
  // ones, it returns 51 tokens starting at index 100, and counts {150, 100, 50}.
  out.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(held), tokens.end());
  out.counts = {tokens.size() - 1, held, tokens.size() - base.tokens.size()};
  base.stamp = ++use_counter_;
  if (drop_base) entries_.erase(base_it);
  erase(key);
  // Leaves one slot free below limit_ for the entry that adopt may add.
  evict(limit_ == 0 ? 0 : limit_ - 1);  // room for the entry the caller may adopt
  return out;
}

PrefixCache::Resume PrefixCache::prepare(std::string_view key, bool drop) {
  if (model_->size() != 0) throw std::logic_error("Prefix prepare requires idle model");
  const auto it = entries_.find(key);
  if (it == entries_.end()) throw std::out_of_range("Unknown Gemma prefix key");
  it->second.stamp = ++use_counter_;
  // Returns the snapshot together with the withheld last token, which the caller forwards to get
  // logits.
  Resume out{it->second.snapshot, {it->second.tokens.back()}};
  if (drop) entries_.erase(it);
  return out;
}

void PrefixCache::adopt(std::string_view key, std::string_view text, std::vector<std::int32_t> tokens,
                        std::shared_ptr<const Snapshot::Entry> snapshot) {
  // A null snapshot holds 0 tokens, so it pairs only with a one-token entry. Otherwise tokens must
  // be exactly one longer than the snapshot.
  const std::int64_t held = snapshot ? snapshot->tokens() : 0;
  if (!valid_key(key) || text.size() > max_text_bytes || tokens.empty() ||
      static_cast<std::int64_t>(tokens.size()) != held + 1) {
    throw std::invalid_argument("Invalid partial prefix");
  }
  Entry& stored = entries_[std::string(key)];
  stored.text.assign(text);
  stored.tokens = std::move(tokens);
  stored.snapshot = std::move(snapshot);
  stored.stamp = ++use_counter_;
  // An adopted entry has no recipe, so recipe() throws for it unless it holds a single token. The
  // same holds for prefills built on it, whose recipe then covers only the appended chunks.
  stored.recipe.clear();
  evict(limit_);
}

void PrefixCache::set_pinned(const KeySet& keys) {
  // Every key is validated before any is applied, so a rejected set leaves the previous pins in
  // place. Pinned keys need not exist.
  if (keys.size() > max_pinned) throw std::invalid_argument("Too many pinned Gemma prefixes");
  for (const std::string& key : keys) {
    if (!valid_key(key)) throw std::invalid_argument("Invalid pinned prefix key");
  }
  pinned_ = keys;
}

std::size_t PrefixCache::retain(const KeySet& keys) {
  std::size_t dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (pinned_.contains(it->first) || keys.contains(it->first)) {
      ++it;
    } else {
      it = entries_.erase(it);
      ++dropped;
    }
  }
  return dropped;
}

PrefixCache::Recipe PrefixCache::recipe(std::string_view key) const {
  const Entry& found = entry(key);
  if (sum(found.recipe) != found.tokens.size() - 1) {
    throw std::logic_error("Imported prefix has no replay recipe");
  }
  return {found.text, found.recipe};
}

std::uint64_t PrefixCache::length(std::string_view key) const { return entry(key).tokens.size() - 1; }

bool PrefixCache::contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

bool PrefixCache::has_text(std::string_view key, std::string_view text) const {
  const auto it = entries_.find(key);
  return it != entries_.end() && it->second.text == text;
}

bool PrefixCache::covers(std::string_view key, std::string_view text) const {
  const auto it = entries_.find(key);
  return it != entries_.end() && text.starts_with(it->second.text);
}

PrefixCache::KeySet PrefixCache::keys() const {
  KeySet out;
  for (const auto& [key, unused] : entries_) out.insert(key);
  return out;
}

void PrefixCache::swap(PrefixCache& other) {
  // Only the entries, the pins and the counter move. The tokenizer and last_restore_ms_ stay with
  // each object.
  if (model_ != other.model_ || limit_ != other.limit_) {
    throw std::invalid_argument("Mismatched prefix owners");
  }
  entries_.swap(other.entries_);
  pinned_.swap(other.pinned_);
  std::swap(use_counter_, other.use_counter_);
}

bool PrefixCache::touch(std::string_view key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second.stamp = ++use_counter_;
  return true;
}

bool PrefixCache::erase(std::string_view key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Pins survive a clear, and re-adding a pinned key makes it exempt from eviction again.
void PrefixCache::clear() { entries_.clear(); }

}  // namespace pimlet::llama
