#include "game/actions/catalog_lookup.h"

#include <string>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

std::u16string lowered(const Json* value) { return js_text::lower(text_of(value)); }

const Json& entries_of(const ActionCatalog& catalog) {
  return js_text::as_array(js_text::member(&catalog, "actions"));
}

const js_text::Rule& action_prefix_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(u"^dog_", false);
  return rule;
}

bool is_quiet_intent(std::u16string_view name) { return name == u"comment" || name == u"observe" || name == u"point"; }

}  // namespace

const js_text::Rule& refusal_words_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(
      u"\\b(?:i won['\\x{2019}]?t\\b|i will not\\b|i refuse\\b|no way\\b|not a chance\\b)", true);
  return rule;
}

const Json* json_at_path(const Json* value, const char* name, const char* name2) {
  const Json* step = js_text::member(value, name);
  return name2 == nullptr ? step : js_text::member(step, name2);
}

const Json* find_catalog_action_by_id(const ActionCatalog& catalog, std::u16string_view id) {
  for (const Json& entry : entries_of(catalog)) {
    if (text_of(js_text::member(&entry, "id")) == id) return &entry;
  }
  return nullptr;
}

const Json* find_catalog_action_by_semantic(const ActionCatalog& catalog, std::u16string_view name) {
  const std::u16string_view wanted = js_text::trim_view(name);
  if (wanted.empty()) return nullptr;
  for (const Json& entry : entries_of(catalog)) {
    if (text_of(js_text::member(&entry, "semantic")) == wanted) return &entry;
  }
  return nullptr;
}

const Json* resolve_catalog_action(const ActionCatalog& catalog, const Json* action) {
  const std::u16string text = text_of(action);
  if (text.empty()) return nullptr;
  if (const Json* by_id = find_catalog_action_by_id(catalog, text)) return by_id;
  const std::u16string name = js_text::lower(text);
  std::u16string stripped = name;
  if (const js_text::Match prefix = action_prefix_rule().exec(name, 0); prefix.matched) {
    const auto [start, end] = prefix.groups[0];
    stripped = name.substr(0, start) + name.substr(end);
  }
  for (const Json& entry : entries_of(catalog)) {
    if (const Json* aliases = js_text::member(&entry, "aliases"); aliases != nullptr && aliases->is_array()) {
      for (const Json& alias : *aliases) {
        if (lowered(&alias) == name) return &entry;
      }
    }
    const std::u16string semantic = lowered(js_text::member(&entry, "semantic"));
    if (semantic == name || semantic == stripped) return &entry;
  }
  return nullptr;
}

const Json* find_mode_change_action(const ActionCatalog& catalog, const Json* mode) {
  const std::u16string wanted = text_of(mode);
  if (wanted.empty()) return nullptr;
  for (const Json& entry : entries_of(catalog)) {
    if (text_of(js_text::member(&entry, "semantic")) == u"mode_change" &&
        text_of(js_text::member(&entry, "mode")) == wanted) {
      return &entry;
    }
  }
  return nullptr;
}

const Json* find_engagement_action(const ActionCatalog& catalog, std::u16string_view kind_word) {
  const std::u16string_view wanted = js_text::trim_view(kind_word);
  if (wanted.empty()) return nullptr;
  for (const Json& entry : entries_of(catalog)) {
    const Json* matches = js_text::member(&entry, "engagementMatches");
    if (matches == nullptr || !matches->is_array()) continue;
    for (const Json& match : *matches) {
      if (text_of(&match) == wanted) return &entry;
    }
  }
  return nullptr;
}

const Json* target_parameter(const Json* entry) {
  for (const Json& parameter : js_text::as_array(js_text::member(entry, "parameters"))) {
    if (text_of(js_text::member(&parameter, "name")) == u"targetId") return &parameter;
  }
  return nullptr;
}

bool requires_target(const Json* entry) {
  return js_text::is_true(js_text::member(target_parameter(entry), "required"));
}

bool intent_declines_action(const Json* intent) {
  if (is_quiet_intent(text_of(js_text::member(intent, "intent")))) return false;
  if (js_text::is_true(js_text::member(intent, "explicitNoActions"))) return true;
  const Json* speech = json_at_path(intent, "speechCandidate", "text");
  if (!js_text::is_defined(speech)) return false;
  return refusal_words_rule().test(text_of(speech));
}

bool intent_maps_by_name(const Json* intent) {
  if (intent_declines_action(intent)) return false;
  const std::u16string name = text_of(js_text::member(intent, "intent"));
  const std::u16string kind = text_of(js_text::member(intent, "kind"));
  if ((kind == u"continuation" || kind == u"correction") && is_quiet_intent(name)) return false;
  if (name != u"comment") return true;
  if (kind == u"command") return true;
  const std::u16string hint = text_of(json_at_path(intent, "targetHint", "kind"));
  return hint == u"deictic" || hint == u"entity" || hint == u"location";
}

}  // namespace pimlet::game
