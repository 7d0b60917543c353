#pragma once

// Lookups from a fast intent's own words to one entry of the action catalogue: by id, alias, semantic name,
// mode and the engaged target's kind; and two tests on the intent itself. All are pure reads; a member of
// the wrong type reads as absent. Entries are searched in catalogue order and the first match wins.

#include <string_view>

#include "game/actions/action_catalog.h"
#include "text/js_json.h"
#include "text/js_rule.h"

namespace pimlet::game {

using Json = js_text::Json;

// "I won't" (straight or curly apostrophe, or none), "I will not", "I refuse", "no way", "not a chance".
const js_text::Rule& refusal_words_rule();

// value[name] or value[name][name2]; null wherever a step is missing.
const Json* json_at_path(const Json* value, const char* name, const char* name2 = nullptr);

// The returned entries point into the catalogue; null is "nothing".
const Json* find_catalog_action_by_id(const ActionCatalog& catalog, std::u16string_view id);
const Json* find_catalog_action_by_semantic(const ActionCatalog& catalog, std::u16string_view name);
// By the intent's "action" value: exact id, then a lowered alias, then the lowered semantic name with or
// without the "dog_" prefix.
const Json* resolve_catalog_action(const ActionCatalog& catalog, const Json* action);
const Json* find_mode_change_action(const ActionCatalog& catalog, const Json* mode);
const Json* find_engagement_action(const ActionCatalog& catalog, std::u16string_view kind_word);

// The entry's parameter named "targetId", or null.
const Json* target_parameter(const Json* entry);
bool requires_target(const Json* entry);

// The intent's own reply says it will not act.
bool intent_declines_action(const Json* intent);
// An intent that brought no catalogue action may be given the entry named like its intent.
bool intent_maps_by_name(const Json* intent);

}  // namespace pimlet::game
