/*
 * Implements MemoryRecord's cached keyword lists and the helpers for identifying and reading
 * records. The three keyword lists are mutable optionals, so a const accessor computes a list on
 * first call and returns the stored copy afterwards. A caller that changes text or key must call
 * clear_keyword_caches, or stale lists come back. read_memory_record fills every field from a JSON
 * object through the member readers; the tags go through json_text.
 */
#include "memory/memory_record.h"

#include <nlohmann/json.hpp>

#include "memory/member_reads.h"
#include "memory/memory_text.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {

const std::vector<std::u16string>& MemoryRecord::keywords() const {
  // The key's words count too: text "walked the dog" with key "human:dog" is scanned as "walked
  // the dog human:dog".
  if (!keywords_) keywords_ = memory_keywords(text + u" " + key);
  return *keywords_;
}

const std::vector<std::u16string>& MemoryRecord::selection_keywords() const {
  if (!selection_keywords_) selection_keywords_ = pimlet::selection_keywords(text);
  return *selection_keywords_;
}

const std::vector<std::u16string>& MemoryRecord::text_keywords() const {
  if (!text_keywords_) text_keywords_ = memory_keywords(text);
  return *text_keywords_;
}

void MemoryRecord::clear_keyword_caches() noexcept {
  keywords_.reset();
  selection_keywords_.reset();
  text_keywords_.reset();
}

bool MemoryRecord::is_game_record() const { return key == u"world:game:transition" || key == u"world:game:trip"; }

bool is_core_human_fact(std::u16string_view key) {
  // The header describes this as a whole-key match, so "human:dog" matches while "human:dogs" does
  // not.
  static const js_text::Rule rule(u"^human:(?:name|home|dog|cat|partner|wife|husband|son|daughter)\\z", false, false);
  return rule.test(key);
}

std::u16string memory_identity(const MemoryRecord& record) {
  // Each field is quoted, so a comma inside a text stays inside its literal; key "a,b" with empty
  // sourceId gives a different identity than key "a" with sourceId "b".
  return u"[" + js_text::quote_js_string(record.key) + u"," + js_text::quote_js_string(record.sourceId) + u"," +
         js_text::quote_js_string(record.text) + u"]";
}

std::u16string json_text(const nlohmann::json& value) {
  if (!value.is_string()) return {};
  // Takes the stored UTF-8 string by reference and converts it to UTF-16.
  return js_text::utf8_to_utf16(value.get_ref<const std::string&>());
}

MemoryRecord read_memory_record(const nlohmann::json& object) {
  MemoryRecord record;
  record.key = read_text_member(object, "key");
  record.text = read_text_member(object, "text");
  record.kind = read_text_member(object, "kind");
  record.source = read_text_member(object, "source");
  record.sourceId = read_text_member(object, "sourceId");
  record.importance = read_integer_member(object, "importance");
  record.at = read_number_member(object, "at");
  record.id = read_text_member(object, "id");
  record.thread = read_text_member(object, "thread");
  record.intention = read_text_member(object, "intention");
  record.feeling = read_text_member(object, "feeling");
  record.recallOrder = read_number_member(object, "recallOrder");
  record.revision = read_integer_member(object, "revision");
  const auto tags = object.find("tags");
  // A missing or non-array tags member leaves tags empty.
  if (tags != object.end() && tags->is_array()) {
    record.tags.reserve(tags->size());
    // Non-string tags become empty texts rather than being dropped, so the tag count is kept.
    for (const nlohmann::json& tag : *tags) record.tags.push_back(json_text(tag));
  }
  return record;
}

}  // namespace pimlet
