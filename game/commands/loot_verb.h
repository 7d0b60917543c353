#pragma once

// Whether an utterance orders the companion to search a container or a body ("rifle through the chest",
// "loot it", "dump that crate for me"), read word by word after peeling off call words, request openers
// and polite tails.

#include <string>
#include <string_view>
#include <vector>

#include "game/commands/command_lexicon.h"

namespace pimlet::game {

struct LootVerbMatch {
  // A loot verb head stands after the lead-in.
  bool verb = false;
  // The words after the verb are an accepted object, optionally with one location tail, and nothing else.
  bool complete = false;
};

const WordSet& loot_lead_fillers();
const WordSet& loot_call_words();
// Tried in order: a longer opener before its shorter prefix.
const std::vector<TokenPhrase>& loot_request_openers();
const std::vector<TokenPhrase>& loot_polite_tails();
const std::vector<TokenPhrase>& loot_location_tails();
const WordSet& loot_determiners();
const WordSet& loot_pronouns();
const WordSet& loot_containers();
const WordSet& loot_copulas();

LootVerbMatch loot_verb(std::u16string_view text);

// Every word of the sequence equals the word at start plus its position; one running past the end does not
// match, an empty sequence matches anywhere.
bool words_match_at(const std::vector<std::u16string_view>& words, std::size_t start, const TokenPhrase& sequence);

}  // namespace pimlet::game
