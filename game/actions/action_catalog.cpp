/*
 * Reads a parsed action catalogue and derives the parameter schema and spoken-alias table from it,
 * plus lookups on the shipped catalogue. actions_of gives every reader the "actions" array, or an
 * empty array, so a malformed catalogue yields nothing rather than failing. The schema and alias
 * builders walk that array and then add fixed parameters and built-in phrases after the
 * catalogue's own. The shipped accessors go through the header's function-local statics, so each
 * is built on first use and reused afterwards.
 */
#include "game/actions/action_catalog.h"

#include <algorithm>

#include "game/actions/action_ids.h"
#include "game/actions/utterance_tokens.h"
#include "text/js_string.h"

namespace pimlet::game::actions {
namespace {

using Json = nlohmann::ordered_json;

// A non-object catalogue, or one without an "actions" array, gives a shared static empty array.
const Json& actions_of(const ActionCatalog& catalog) {
  static const Json none = Json::array();
  if (!catalog.is_object()) return none;
  const auto found = catalog.find("actions");
  return found != catalog.end() && found->is_array() ? *found : none;
}

// Appends to the first entry with this id or adds a new entry; parameter names are not checked for
// duplicates.
void add_params(std::vector<ActionSchema>& schema, std::string_view id, std::vector<ActionParam> params) {
  const auto entry =
      std::find_if(schema.begin(), schema.end(), [&](const ActionSchema& candidate) { return candidate.id == id; });
  if (entry == schema.end()) {
    schema.push_back({std::string(id), std::move(params)});
  } else {
    entry->params.insert(entry->params.end(), params.begin(), params.end());
  }
}

}  // namespace

// Linear scan: an existing phrase keeps its position and only its name is replaced.
void AliasTable::set(std::u16string phrase, std::u16string name) {
  for (auto& [known, semantic] : entries_) {
    if (known == phrase) {
      semantic = std::move(name);
      return;
    }
  }
  entries_.emplace_back(std::move(phrase), std::move(name));
}

std::optional<std::u16string> AliasTable::find(std::u16string_view phrase) const {
  for (const auto& [known, semantic] : entries_) {
    if (known == phrase) return semantic;
  }
  return std::nullopt;
}

std::vector<ActionSchema> build_action_schema(const ActionCatalog& catalog) {
  std::vector<ActionSchema> schema;
  for (const Json& action : actions_of(catalog)) {
    // A missing id reads as empty, and such an entry is still added.
    ActionSchema entry{action.value("id", std::string()), {}};
    const auto parameters = action.find("parameters");
    if (parameters != action.end() && parameters->is_array()) {
      for (const Json& parameter : *parameters) {
        ActionParam param;
        param.name = parameter.value("name", std::string());
        param.type = parameter.value("type", std::string());
        const auto required = parameter.find("required");
        // A parameter is required only when "required" is the boolean true.
        param.required = required != parameter.end() && required->is_boolean() && required->get<bool>();
        const auto values = parameter.find("enum");
        if (values != parameter.end() && values->is_array()) {
          param.has_enum = true;
          for (const Json& value : *values) {
            // Non-string enum values are kept as their JSON text, so 3 becomes "3".
            param.enum_values.push_back(value.is_string() ? value.get<std::string>() : value.dump());
          }
        }
        entry.params.push_back(std::move(param));
      }
    }
    schema.push_back(std::move(entry));
  }
  // Added after the catalogue, so these extend that id's catalogued parameters, or create the
  // entry when the catalogue lacks it. Fields are in order: name, type, required, enum_values,
  // has_enum.
  add_params(schema, "dog_go_to", {{"run", "boolean", false, {}, false}});
  add_params(schema, "dog_observe", {{"targetId", "entity", false, {}, false}});
  add_params(schema, "dog_wait_for_clear",
             {{"targetId", "entity", false, {}, false},
              {"robot",
               "string",
               false,
               {"nearby", "robot", "patrol", "inspector", "robot-patrol-0", "robot-patrol-1", "robot-searcher"},
               true}});
  return schema;
}

AliasTable build_action_aliases(const ActionCatalog& catalog) {
  AliasTable table;
  for (const Json& action : actions_of(catalog)) {
    if (!action.is_object()) continue;
    const auto id_member = action.find("id");
    // A missing or non-string id reads as empty, which the list check below then skips.
    const std::string id = id_member != action.end() && id_member->is_string() ? id_member->get<std::string>() : "";
    if (std::find(alias_action_ids.begin(), alias_action_ids.end(), id) == alias_action_ids.end()) continue;
    const auto parameters = action.find("parameters");
    // Only a missing or empty "parameters" array allows aliases.
    if (parameters != action.end() && parameters->is_array() && !parameters->empty()) continue;
    // The name is empty when the id table has no semantic name for the id.
    const std::u16string name(action_id_table.semantic_name(id).value_or(u""));
    const auto aliases = action.find("aliases");
    if (aliases == action.end() || !aliases->is_array()) continue;
    for (const Json& alias : *aliases) {
      // A non-string alias is read as an empty phrase. Every phrase is normalized, so aliases that
      // normalize alike keep the later name.
      const std::u16string phrase = alias.is_string() ? js_text::to_utf16(alias.get_ref<const std::string&>()) : u"";
      table.set(normalize_utterance(phrase), name);
    }
  }
  // Set last, so these override catalogue aliases with the same phrase. They are stored as
  // written, without normalization.
  static constexpr std::pair<std::u16string_view, std::u16string_view> built_in[] = {
      {u"follow me", u"follow"},
      {u"stop", u"stop"},
      {u"halt", u"stop"},
      {u"stay here", u"stay"},
      {u"wait here", u"stay"},
      {u"sit", u"sit"},
      {u"sit down", u"sit"},
      {u"stop sneaking", u"unsneak"},
      {u"stand up and come here", u"come"},
      {u"come back", u"come"},
      {u"come back here", u"come"},
      {u"come back to me", u"come"},
      {u"get back here", u"come"},
      {u"sneak with me", u"sneak"},
      {u"sit and stay here", u"sit_wait"},
  };
  for (const auto& [phrase, name] : built_in) table.set(std::u16string(phrase), std::u16string(name));
  return table;
}

// Returns the first match only; a later duplicate id is never reached.
const nlohmann::ordered_json* catalog_action_in(const ActionCatalog& catalog, std::string_view id) {
  for (const Json& action : actions_of(catalog)) {
    if (action.value("id", std::string()) == id) return &action;
  }
  return nullptr;
}

// The shipped catalogue is parsed once, on first call.
const ActionCatalog& action_catalog() { return action_catalog_built_from<shipped_action_catalog_text>(); }

const std::vector<ActionSchema>& action_schema() { return action_schema_built_from<shipped_action_catalog_text>(); }

const nlohmann::ordered_json* catalog_action(std::string_view id) { return catalog_action_in(action_catalog(), id); }

// The phrase must already be normalized, because lookup is an exact match.
std::optional<std::u16string> find_action_alias(std::u16string_view phrase) {
  return action_aliases_built_from<shipped_action_catalog_text>().find(phrase);
}

}  // namespace pimlet::game::actions
