/*
 * Turns the model's JSON answer into a MemorySelection and records the outcome of applying it.
 * Each list element may be a bare number or a one-member object {"index":n} or {"i":n}.
 * read_indices requires every element to be a whole number within its list and not repeated.
 * parse_memory_selection checks the shape and sizes before reading the indices.
 * record_memory_selection_result writes either the error or the counts into outcome.memory.
 */
#include "memory/memory_selection_answer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kKeptAtMost = 8;
constexpr std::size_t kFactsAtMost = 4;

std::vector<std::size_t> read_indices(const Json& list, std::size_t count) {
  std::vector<std::size_t> indices;
  for (const Json& element : list) {
    const Json* value = &element;
    // Only a one-member object is unwrapped; an object with more members stays as is, is not a
    // number, and throws.
    if (element.is_object() && element.size() == 1) {
      const Json* named = js_text::find_member(&element, "index");
      if (named == nullptr) named = js_text::find_member(&element, "i");
      static const Json null_value;
      // A single member named neither "index" nor "i" yields null, which becomes -1 and throws.
      value = named != nullptr ? named : &null_value;
    }
    const double number = value->is_number() ? value->get<double>() : -1;
    // 1.5, -1 and count itself all fail; with count 3 only 0, 1 and 2 pass.
    if (!(number >= 0) || number != std::floor(number) || !(number < static_cast<double>(count))) {
      throw std::invalid_argument("unknown memory source");
    }
    const auto index = static_cast<std::size_t>(number);
    // A linear search suffices, since the lists are capped at 8 and 4.
    if (std::find(indices.begin(), indices.end(), index) != indices.end()) {
      throw std::invalid_argument("unknown memory source");
    }
    indices.push_back(index);
  }
  return indices;
}

}  // namespace

MemorySelection parse_memory_selection(const Json& selection, std::size_t saved_count, std::size_t source_count) {
  const Json* keep = js_text::find_member(&selection, "keep");
  const Json* facts = js_text::find_member(&selection, "facts");
  if (keep == nullptr || facts == nullptr || !keep->is_array() || !facts->is_array() || keep->size() > kKeptAtMost ||
      facts->size() > kFactsAtMost) {
    throw std::invalid_argument("invalid memory selection");
  }
  MemorySelection result;
  result.keep = read_indices(*keep, saved_count);
  result.facts = read_indices(*facts, source_count);
  return result;
}

void record_memory_selection_result(ReviewOutcome& outcome, bool applied, std::uint64_t added,
                                    std::u16string_view error) {
  Json memory = Json::object();
  // With an error, applied is forced false and the counts are left out.
  if (!error.empty()) {
    memory["applied"] = false;
    memory["error"] = js_text::to_utf8(error);
  } else {
    memory["applied"] = applied;
    memory["added"] = added;
  }
  outcome.memory = std::move(memory);
}

}  // namespace pimlet
