/*
 * Answers a question such as "what is my name" with the matching remembered fact.
 * fact_for_question turns the question into a "human:" key and takes the first candidate record
 * with that key. It rejects the record when its identity is in recent or its line is too long.
 * fact_answer_block further requires that line to appear already in saved_text or the given
 * context.
 */
#include "memory/fact_answer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/cached_memory_store.h"
#include "memory/learning_rules.h"
#include "memory/memory_record.h"
#include "memory/memory_text.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

constexpr std::size_t max_answer_pieces = 10;
constexpr std::size_t max_answer_bytes = 64;

}  // namespace

std::optional<FactAnswer> CachedMemoryStore::fact_for_question(std::u16string_view question,
                                                               const std::vector<std::u16string>& recent) const {
  const std::u16string q = collapse_whitespace(question);
  const js_text::Match asked = learning_rules::fact_question().match(q, 0);
  if (!asked.matched) return std::nullopt;
  // "What's my cat's name?" captures "cat's name", which lower-cased and stripped of its suffix
  // gives the key "human:cat".
  const std::u16string word =
      replace_all_matches(js_text::lower(asked.group(q, 1)), learning_rules::name_suffix(), u"");
  const std::u16string key = u"human:" + word;

  const std::vector<const MemoryRecord*> candidates = candidate_records();
  const auto fact = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const MemoryRecord* candidate) { return candidate->key == key; });
  if (fact == candidates.end()) return std::nullopt;

  FactAnswer result;
  result.identity = memory_identity(**fact);
  // A fact whose identity is in recent gives no answer, so the same record is not offered again.
  if (std::find(recent.begin(), recent.end(), result.identity) != recent.end()) return std::nullopt;
  result.answer = u"Human said: " + js_text::quote_js_string((*fact)->text);
  // Answers over 10 white-space pieces or 64 UTF-8 bytes, quotes and prefix included, are dropped.
  if (js_text::split(result.answer, learning_rules::white_space_run()).size() > max_answer_pieces) return std::nullopt;
  if (utf8_length(result.answer) > max_answer_bytes) return std::nullopt;
  return result;
}

std::optional<FactAnswer> CachedMemoryStore::fact_answer_block(std::u16string_view question,
                                                               std::u16string_view context,
                                                               const std::vector<std::u16string>& recent) const {
  std::optional<FactAnswer> found = fact_for_question(question, recent);
  if (!found) return std::nullopt;
  // Only a line the model can already see in its prompt is repeated.
  if (saved_text.find(found->answer) != std::u16string::npos) return found;
  if (context.find(found->answer) != std::u16string_view::npos) return found;
  return std::nullopt;
}

}  // namespace pimlet
