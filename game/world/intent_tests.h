#pragma once

// What the player asked for, read from a fast-intent record: an attack, a fetch, protection, an item to
// take, a book to read, hostiles in general, a pronoun. Each test takes a pointer that may be null.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

struct PronounReading {
  std::u16string word;
  std::u16string targetType;
  std::u16string number;
  std::u16string gender;
  bool refersToActor = false;
};

bool is_attack_intent(const Json* intent);
bool is_explicit_attack(const Json* intent);
bool is_fetch_intent(const Json* intent);
bool is_protect_intent(const Json* intent);
bool is_item_intent(const Json* intent);
// No named target: a pronoun, a pointing word, or a strategy that reads discourse, look target or pointing.
bool leaves_referent_to_context(const Json* hint);
// A sniff or inspection that asks to read something.
bool is_inspect_request(const Json* intent);
// "that enemy", "the nearby threats": hostiles in general, not one named foe.
bool hostile_reference(std::u16string_view phrase);
PronounReading read_pronoun(const Json* hint);

}  // namespace pimlet::game
