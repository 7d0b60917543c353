#include "game/actions/cinderlane_entities.h"

#include <algorithm>

#include "game/actions/json_reads.h"
#include "game/world/planner_orderings.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {

namespace {

using Json = nlohmann::ordered_json;

const js_text::Rule word_token_rule = js_text::Rule::from_js(u"[a-z0-9]+", false);

}  // namespace

namespace cinderlane {

bool is_live_rabbit(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return false;
  const auto kind = entity->find("kind");
  if (kind == entity->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "actor") return false;
  const auto alive = entity->find("isAlive");
  if (alive != entity->end() && alive->is_boolean() && !alive->get<bool>()) return false;
  const auto health = entity->find("health");
  if (health != entity->end() && health->is_number() && health->get<double>() == 0) return false;
  return has_tag(entity, "rabbit");
}

std::vector<std::u16string> rabbit_words(std::u16string_view text) {
  const std::u16string lowered = js_text::lower(text);
  std::vector<std::u16string> words;
  std::size_t start = 0;
  while (start < lowered.size()) {
    const js_text::Match match = word_token_rule.exec(lowered, start);
    if (!match.matched) break;
    std::u16string word(match.group(lowered, 0));
    if (word == u"bunny" || word == u"hare") word = u"rabbit";
    words.push_back(std::move(word));
    start = match.groups[0].second;
  }
  return words;
}

bool words_match_entity(std::u16string_view phrase, const Json* entity) {
  const std::vector<std::u16string> wanted = rabbit_words(phrase);
  if (wanted.empty()) return false;
  std::string text;
  if (entity != nullptr && entity->is_object()) {
    const auto name = entity->find("name");
    if (name != entity->end() && name->is_string()) text = name->get_ref<const std::string&>();
  }
  text += ' ';
  if (entity != nullptr && entity->is_object()) {
    const auto tags = entity->find("tags");
    if (tags != entity->end() && tags->is_array()) {
      bool first = true;
      for (const Json& tag : *tags) {
        if (!first) text += ' ';
        first = false;
        text += tag.is_string() ? tag.get_ref<const std::string&>() : tag.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    }
  }
  const std::vector<std::u16string> known = rabbit_words(js_text::utf8_to_utf16(text));
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::u16string& word) {
    return std::find(known.begin(), known.end(), word) != known.end();
  });
}

double entity_distance(const Json* entity) { return strict_distance(entity); }

}  // namespace cinderlane
}  // namespace pimlet::game
