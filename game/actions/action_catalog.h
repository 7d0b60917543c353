#pragma once

// The built-in action catalogue: every game action the companion can be asked for, with its declared
// parameters, spoken aliases and planning data; and what is derived from it once: the parameter schema
// the binder checks arguments against and the alias table of short command phrases.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game/actions/json_reads.h"

namespace pimlet::game {

using ActionCatalog = nlohmann::ordered_json;

namespace actions {

struct ActionParam {
  std::string name;
  std::string type;
  bool required = false;
  std::vector<std::string> enum_values;
  bool has_enum = false;
};

struct ActionSchema {
  std::string id;
  std::vector<ActionParam> params;
};

// (phrase, semantic action name), phrases unique, in insertion order.
class AliasTable {
 public:
  void set(std::u16string phrase, std::u16string name);
  std::optional<std::u16string> find(std::u16string_view phrase) const;
  const std::vector<std::pair<std::u16string, std::u16string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> entries_;
};

// Only these actions take spoken aliases, and only while they declare no parameters.
inline constexpr std::array<std::string_view, 8> alias_action_ids{
    "dog_follow", "dog_wait", "dog_come_here", "dog_teleport_to_player",
    "dog_spawn",  "dog_despawn", "dog_sneak", "dog_sit_wait"};

// The catalogue text shipped with the program.
std::string_view shipped_action_catalog_text();

// Throws the JSON library's type error for an entry, parameter, "id", "name" or "type" of the wrong type.
std::vector<ActionSchema> build_action_schema(const ActionCatalog& catalog);
// Never fails: members of the wrong type are skipped or read as empty.
AliasTable build_action_aliases(const ActionCatalog& catalog);
// The first entry whose "id" is exactly id, or null. Throws the JSON library's type error like the schema.
const nlohmann::ordered_json* catalog_action_in(const ActionCatalog& catalog, std::string_view id);

// Each built once from Source (a function returning the catalogue text); a build that throws leaves
// nothing behind and the next call builds again.
template <auto Source>
const ActionCatalog& action_catalog_built_from() {
  static const ActionCatalog catalog = parse_json_text(Source());
  return catalog;
}
template <auto Source>
const std::vector<ActionSchema>& action_schema_built_from() {
  static const std::vector<ActionSchema> schema = build_action_schema(action_catalog_built_from<Source>());
  return schema;
}
template <auto Source>
const AliasTable& action_aliases_built_from() {
  static const AliasTable aliases = build_action_aliases(action_catalog_built_from<Source>());
  return aliases;
}

const ActionCatalog& action_catalog();
const std::vector<ActionSchema>& action_schema();
const nlohmann::ordered_json* catalog_action(std::string_view id);
// The semantic name of a phrase already in the normal form of game::normalize_utterance.
std::optional<std::u16string> find_action_alias(std::u16string_view phrase);

}  // namespace actions
}  // namespace pimlet::game
