#pragma once

// Readable labels for entities, the tests that keep editor ids and placeholder words out of names, the
// joining of two sightings of one entity, and the search for an entity among what is being attended to.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// Editor ids and marker names ("XMarkerHeading", "ironOre"); form ids are not counted.
bool is_marker_name(std::u16string_view text);
// Placeholder words such as "unknown actor" or "container".
bool is_generic_label(std::u16string_view text);
bool is_meaningful_name(const Json* value);
// The label of a known flora base form, or empty. A base id given as a JSON number is read as the
// form number itself, so 307222 finds the same row as "0004B016".
std::u16string known_base_label(const Json* entity);
std::u16string entity_label(const Json* entity, std::u16string_view fallback);

bool same_identity(const Json* first, const Json* second);
// The entity's id aliases, lowered and trimmed, empty ones left out: two records with an identity
// are the same entity when these share a form.
std::vector<std::u16string> lowered_id_forms(const Json* entity);
// Fills what the first record lacks from the second; a surface and an object that share an id keep
// the first record's tags.
Json merge_entity(const Json* first, const Json* second);
// merge_entity(&merged, second) in place, without copying the merged record; true when a member the
// id forms are read from was set (when false, the record's id forms are unchanged).
bool merge_entity_into(Json& merged, const Json* second);
// Points into world; valid while world lives unchanged.
const Json* read_target_refs(const Json* world, std::u16string_view id);

}  // namespace pimlet::game
