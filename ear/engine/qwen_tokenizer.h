#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ear/engine/utf16_text.h"

namespace pimlet::ear {

// The ids of a transcription prompt; the audio placeholders go at audio_position.
struct PromptTokens {
  std::vector<std::int32_t> ids;
  std::size_t audio_position = 0;
  std::size_t suffix_start = 0;
};

// The ear's byte-level BPE tokenizer over vocab.json, merges.txt and the optional
// tokenizer_config.json of the model folder. Text is split before every space, tab and line feed
// that stands as a character of its own (ICU character boundaries); symbols the vocabulary lacks
// are dropped. Read-only after construction.
class QwenTokenizer {
 public:
  QwenTokenizer(const std::filesystem::path& folder, std::uint64_t text_budget, std::uint64_t token_budget);

  std::vector<std::int32_t> encode(std::string_view text) const;
  void encode_piece(std::string_view piece, std::vector<std::int32_t>& ids) const;
  PromptTokens build_prompt(std::string_view context, const std::optional<std::string>& language) const;

  // The bytes each id stands for; ids with no entry, and "<|...|>" tokens, hold nothing.
  const std::vector<std::string>& id_bytes() const { return id_bytes_; }
  std::uint64_t text_budget() const { return text_budget_; }
  std::uint64_t token_budget() const { return token_budget_; }

 private:
  std::uint64_t text_budget_;
  std::uint64_t token_budget_;
  std::array<std::string, 256> byte_chars_;
  std::unordered_map<std::string, std::int32_t> vocabulary_;
  std::unordered_map<std::string, std::uint64_t> merge_ranks_;
  std::vector<std::string> id_bytes_;
};

void destroy_qwen_tokenizer(std::unique_ptr<QwenTokenizer>& handle);

}  // namespace pimlet::ear
