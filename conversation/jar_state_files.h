#pragma once

// personality.json and summoning.json: their texts as the conversation saves them and their reading
// when it is built. A missing or unusable file gives the default state; a file that is there but
// cannot be read, or a summoning "limit" that is no number, stops the start.

#include <string>
#include <string_view>

#include "conversation/conversation_state.h"
#include "memory/trait_engine.h"

namespace pimlet {

// The text of a state file in the data folder: empty when the folder is empty or no file is there. A
// file that is there but cannot be read throws platform::UnreadableStateFile naming it, so the
// start stops before a save could write over it.
std::string read_state_file_text(std::string_view data_dir, const char* name);

// No state, no text, no evidence, the default review gap.
void init_personality(TraitEngine& personality);
// The personality of personality.json in the data folder; the default one when the folder is empty or
// the file is missing, broken or not an object. An unreadable file throws (read_state_file_text).
TraitEngine load_personality(std::string_view data_dir);
// {"state": the state or null, "evidence": [{"id", "at", "kind", "text"}...]}, in that key order.
std::string personality_json_text(const TraitEngine& personality);

// The summoning record of summoning.json in the data folder; the default one when the folder is empty
// or the file is missing, broken or not an object. A "limit" that is no number throws
// std::runtime_error naming the file and the JSON library's type error 302; an unreadable file
// throws as read_state_file_text does.
SummoningState load_summoning(std::string_view data_dir);
// {"limit": n, "turns": [...] or null}, keys sorted.
std::string summoning_json_text(const SummoningState& summoning);
// A summoning begins: an empty list of turns and the default limit.
void reset_summoning_turns(SummoningState& summoning);

}  // namespace pimlet
