#pragma once

// personality.json and summoning.json: their texts as the conversation saves them and their reading
// when it is built. A missing or unusable file gives the default state, an unusable one first set
// aside; a file that is there but cannot be read or set aside, or a summoning "limit" that is no
// number, stops the start.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "conversation/conversation_state.h"
#include "memory/trait_engine.h"

namespace pimlet {

// Where the one line about a state file set aside goes.
using StateFileLog = std::function<void(const std::string&)>;

// Moves an unusable state file aside as "<name>.bad-<ms>" (platform::set_aside_state_file, at the
// wall clock's ms) and logs one line naming both paths; `why` says what is wrong with it ("does not
// parse (...)"). Throws platform::UnmovableStateFile when it cannot be moved.
void set_aside_state_file(const std::filesystem::path& file, std::string_view why, const StateFileLog& log);

// The text of a state file in the data folder that starts from its defaults when it cannot be used:
// empty when the folder is empty or no file is there, and empty when the file holds no JSON object
// (it does not parse, or holds another value), after that file was set aside, so the save of the
// defaults cannot write over it. A file that is there but cannot be read throws
// platform::UnreadableStateFile naming it, one that cannot be set aside platform::UnmovableStateFile,
// so the start stops before a save could write over it.
std::string read_state_file_text(std::string_view data_dir, const char* name, const StateFileLog& log);

// No state, no text, no evidence, the default review gap.
void init_personality(TraitEngine& personality);
// The personality of personality.json in the data folder; the default one when the folder is empty or
// the file is missing or holds no object (set aside then). Throws as read_state_file_text does.
TraitEngine load_personality(std::string_view data_dir, const StateFileLog& log);
// {"state": the state or null, "evidence": [{"id", "at", "kind", "text"}...]}, in that key order.
std::string personality_json_text(const TraitEngine& personality);

// The summoning record of summoning.json in the data folder; the default one when the folder is empty
// or the file is missing or holds no object (set aside then). A "limit" that is no number throws
// std::runtime_error naming the file and the JSON library's type error 302; a file that cannot be
// read or set aside throws as read_state_file_text does.
SummoningState load_summoning(std::string_view data_dir, const StateFileLog& log);
// {"limit": n, "turns": [...] or null}, keys sorted.
std::string summoning_json_text(const SummoningState& summoning);
// A summoning begins: an empty list of turns and the default limit.
void reset_summoning_turns(SummoningState& summoning);

}  // namespace pimlet
