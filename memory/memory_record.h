#pragma once

// One long-term memory: a fact about the human, an episode, or a backstory story.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

struct MemoryRecord {
  std::u16string key;
  std::u16string text;
  std::u16string kind;
  std::u16string source;
  std::u16string sourceId;
  std::int32_t importance = 0;
  double at = 0;
  std::u16string id;
  std::u16string thread;
  std::u16string intention;
  std::u16string feeling;
  double recallOrder = 0;
  std::int32_t revision = 0;
  std::vector<std::u16string> tags;

  // Keyword lists, computed on first use and kept until the text changes (never saved).
  const std::vector<std::u16string>& keywords() const;            // of text + " " + key
  const std::vector<std::u16string>& selection_keywords() const;  // of text
  const std::vector<std::u16string>& text_keywords() const;       // of text alone
  void clear_keyword_caches() noexcept;

  // True for the two game keys that are never pruned and always recalled.
  bool is_game_record() const;

 private:
  mutable std::optional<std::vector<std::u16string>> keywords_;
  mutable std::optional<std::vector<std::u16string>> selection_keywords_;
  mutable std::optional<std::vector<std::u16string>> text_keywords_;
};

// "human:" followed by name, home, dog, cat, partner, wife, husband, son or daughter, and nothing else.
bool is_core_human_fact(std::u16string_view key);

// ["key","sourceId","text"] as JSON string literals: equal for records of equal key, sourceId and text.
std::u16string memory_identity(const MemoryRecord& record);

// A JSON string's text; any other value gives the empty text.
std::u16string json_text(const nlohmann::json& value);

// One record from a record object; throws the JSON library's type error for a wrongly typed member.
MemoryRecord read_memory_record(const nlohmann::json& object);

}  // namespace pimlet
