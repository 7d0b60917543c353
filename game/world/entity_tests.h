#pragma once

// The questions the resolver and the planner's orderings ask of one world entity again and again: is it
// hostile, an animal, an item, a plant, a living actor, a readable book, a fit object for an item order;
// its kind word, gender and display name; how threatening it is. A null entity reads as one without members.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

bool is_hostile_entity(const Json* entity);
bool is_animal_entity(const Json* entity);
bool is_item_entity(const Json* entity);
bool is_plant_entity(const Json* entity);
bool is_living_actor(const Json* entity);
bool is_readable_item(const Json* entity);
// Whether the entity can be the object of an eat, fetch or pick-up order.
bool item_fits_intent(const Json* entity, const Json* intent);

// Number of "threat", 0 when not finite.
double stored_threat(const Json* entity);
std::u16string entity_name_or_id(const Json* entity);
// "corpse", "actor", "environment", "object" or "".
std::u16string referent_kind(const Json* entity);
// "female", "male" or "".
std::u16string entity_gender(const Json* entity);
double score_threat_in_view(const Json* entity);
// "hostile", "animal", "item" or "": one word for the kind of a chosen entity.
std::u16string entity_kind_word(const Json* entity);
const Json* nearest_live_hostile(const std::vector<const Json*>& candidates);

}  // namespace pimlet::game
