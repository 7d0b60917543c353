/*
 * Builds the JSON marker list for a personality rewrite. new_sentences picks the sentences the
 * proposed block adds over the current one, and these are joined with blanks into one text. That
 * text is tested against the episode rule, then the dialogue rule on the text after
 * strip_contractions, then one word-bounded rule per name from unknown_capitalised_words.
 */
#include "memory/narration_markers.h"

#include <nlohmann/json.hpp>

#include "memory/personality_tables.h"
#include "memory/sentence_compare.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

using Json = nlohmann::ordered_json;

// The detail is UTF-8; the quoted_dialogue marker leaves it empty.
Json marker(const char* kind, std::string detail) {
  Json entry = Json::object();
  entry["kind"] = kind;
  entry["detail"] = std::move(detail);
  return entry;
}

// True if any unit is JavaScript white space; a name with a space is matched caselessly.
bool has_space(std::u16string_view text) {
  for (const char16_t unit : text) {
    if (js_text::is_space(unit)) return true;
  }
  return false;
}

}  // namespace

Json narration_markers(std::u16string_view proposed_block, std::u16string_view current_block,
                       const std::vector<EvidenceItem>& evidence, const std::vector<std::u16string>& extra_names) {
  Json markers = Json::array();
  const std::vector<std::u16string> added = new_sentences(current_block, proposed_block);
  if (added.empty()) return markers;
  const std::u16string text = js_text::join(added, u" ");

  const js_text::Match episode = episode_marker_rule().match(text, 0);
  if (episode.matched) {
    // Only the first episode match is reported, and its whole matched text becomes the detail.
    markers.push_back(marker("episode_marker", js_text::utf16_to_utf8(episode.group(text, 0))));
  }
  if (quoted_dialogue_rule().match(strip_contractions(text), 0).matched) {
    markers.push_back(marker("quoted_dialogue", ""));
  }
  for (const std::u16string& name : unknown_capitalised_words(evidence, extra_names)) {
    const std::u16string lowered = js_text::lower(name);
    // A capitalised name is sought only as capitalised, so the plain word in a sentence is no entity.
    const bool caseless = has_space(name) || name == lowered;
    // Lives for this one test: the names differ with every review.
    const js_text::Rule rule(u"\\b" + escape_regex(name) + u"\\b", caseless, false);
    // Each name yields at most one marker, and its detail is lower-cased whatever case matched.
    if (rule.match(text, 0).matched) markers.push_back(marker("evidence_entity", js_text::utf16_to_utf8(lowered)));
  }
  return markers;
}

}  // namespace pimlet
