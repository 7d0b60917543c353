// Learning facts from the human's plain statements, and storing what the companion observed or said.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversation/reply_rules.h"
#include "memory/learning_rules.h"
#include "memory/learning_source.h"
#include "memory/memory_store.h"
#include "memory/memory_text.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

struct Learned {
  std::u16string key;
  std::int32_t importance = 0;
};

// The rules are tried in order and the first match wins. Importance is 5 for name, 4 for home,
// relation, explicit and episode, and 3 for work and preference. A relation key uses the
// lowercased captured word. An explicit key is the sentence with its remember prefix removed. An
// episode needs both a first-person match and a life-event match.
std::optional<Learned> learn_sentence(std::u16string_view s) {
  namespace rules = learning_rules;
  if (rules::name().test(s)) return Learned{u"human:name", 5};
  if (rules::home().test(s)) return Learned{u"human:home", 4};
  if (rules::work().test(s)) return Learned{u"human:work", 3};
  if (rules::relation().test(s)) {
    const js_text::Match word = rules::relation_word().match(s, 0);
    return Learned{u"human:" + js_text::lower(word.group(s, 1)), 4};
  }
  if (const js_text::Match liked = rules::preference().match(s, 0); liked.matched) {
    return Learned{u"preference:" + normalize_memory_text(liked.group(s, 1)), 3};
  }
  if (rules::remember_request().test(s)) {
    return Learned{u"explicit:" + normalize_memory_text(replace_all_matches(s, rules::remember_prefix(), u"")), 4};
  }
  if (rules::first_person().test(s) && rules::life_event().test(s)) {
    return Learned{u"episode:" + normalize_memory_text(s), 4};
  }
  return std::nullopt;
}

}  // namespace

bool is_learning_source(std::u16string_view source) {
  return source == u"voice" || source == u"voice_revision" || source == u"text";
}

// Only the voice, voice_revision and text sources teach anything. Each sentence is skipped if it
// is a question or hypothetical; otherwise its correction prefix is removed before it is matched.
// prune runs after all records are added.
void MemoryStore::learn_from_utterance(std::u16string_view text, std::u16string_view source_id,
                                       std::u16string_view source) {
  if (!is_learning_source(source)) return;
  const std::u16string t = collapse_whitespace(text);
  if (t.empty()) return;
  // Records without a turn (observations, older files) share the empty id; a turn without one must not
  // take them away.
  if (!source_id.empty()) {
    // Clearing the turn's earlier records first means a revised utterance replaces what the
    // earlier version taught instead of adding to it.
    std::erase_if(records, [&](const MemoryRecord& record) { return record.sourceId == source_id; });
  }
  for (const std::u16string& piece : split_sentences(t)) {
    if (learning_rules::question().test(piece) || learning_rules::hypothetical().test(piece)) continue;
    const std::u16string s = replace_all_matches(piece, learning_rules::correction_prefix(), u"");
    std::optional<Learned> learned = learn_sentence(s);
    if (!learned) continue;
    MemoryRecord record;
    // Episode and explicit keys are stored with kind episode, and every other key with kind fact.
    const bool episode = learned->key.starts_with(u"episode:") || learned->key.starts_with(u"explicit:");
    record.key = std::move(learned->key);
    record.text = collapse_whitespace(s);
    record.kind = episode ? u"episode" : u"fact";
    record.source = u"human";
    record.sourceId = std::u16string(source_id);
    record.importance = learned->importance;
    record.at = now();
    records.push_back(std::move(record));
  }
  prune();
}

// If the text contains spoken words, found first by first_words and then by quoted_words, it is
// dropped when nothing is left after the spans and head are stripped. The key is world: plus the
// given suffix, or else the normalised original text. Any record with the same key is removed
// first, so a repeated observation keeps one current record. Observations are stored with
// importance 2.
void MemoryStore::remember_observation(std::u16string_view text, std::optional<std::u16string_view> key_suffix) {
  const std::u16string t = collapse_whitespace(text);
  if (t.empty()) return;
  js_text::Match said = learning_rules::first_words().match(t, 0);
  if (!said.matched) said = learning_rules::quoted_words().match(t, 0);
  if (said.matched) {
    // A reply that held only stage directions or labels said nothing worth remembering.
    const std::u16string spoken = reply_rules::strip_spans(said.group(t, 1));
    if (js_text::trim_view(reply_rules::trim_head(spoken, true)).empty()) return;
  }
  std::u16string key = u"world:";
  key += key_suffix ? std::u16string(*key_suffix) : normalize_memory_text(text);
  std::erase_if(records, [&](const MemoryRecord& record) { return record.key == key; });
  MemoryRecord record;
  record.key = std::move(key);
  record.text = t;
  record.kind = u"episode";
  record.source = u"world";
  record.importance = 2;
  record.at = now();
  records.push_back(std::move(record));
  prune();
}

}  // namespace pimlet
