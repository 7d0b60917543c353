/*
 * Builds, per llama vocabulary, the table of token pieces and end-of-generation flags that the
 * action grammar reads. One table is shared by every caller for as long as any of them holds it.
 */
#include "brain/generation/llama_vocabulary.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <llama.h>

namespace pimlet::llama {

namespace {

// The bytes of a token with special tokens rendered and no leading-space stripping.
std::string token_piece(const llama_vocab* vocab, llama_token id, std::vector<char>& buffer) {
  // The first call uses the caller's buffer. A negative count gives the size needed, so the buffer
  // grows once and the call is repeated. If that still fails, the piece is empty.
  std::int32_t n = llama_token_to_piece(vocab, id, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
  if (n < 0) {
    buffer.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, id, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
  }
  return n < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::shared_ptr<const ActVocab> llama_act_vocab(const llama_vocab* vocab) {
  if (vocab == nullptr) throw std::invalid_argument("ACT grammar: no vocabulary");
  static std::mutex mutex;
  static std::unordered_map<const llama_vocab*, std::weak_ptr<const ActVocab>> cache;
  // The table is built while the lock is held, so concurrent callers for the same vocabulary wait
  // for one build and then share it.
  const std::lock_guard lock(mutex);
  // Dead entries go at every lookup: each still holds its table's allocation (made with make_shared).
  std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<const ActVocab>& slot = cache[vocab];
  if (auto live = slot.lock()) return live;
  const std::int32_t n = llama_vocab_n_tokens(vocab);
  // A negative token count is treated as an empty vocabulary, giving an empty table.
  std::vector<std::string> raw(static_cast<std::size_t>(std::max(n, 0)));
  std::vector<bool> eog(raw.size(), false);
  std::vector<char> buffer(256);
  for (std::int32_t id = 0; id < n; ++id) {
    raw[static_cast<std::size_t>(id)] = token_piece(vocab, id, buffer);
    eog[static_cast<std::size_t>(id)] = llama_vocab_is_eog(vocab, id);
  }
  auto built = std::make_shared<const ActVocab>(std::move(raw), eog);
  slot = built;
  return built;
}

}  // namespace pimlet::llama
