#include "game/commands/speech_budget.h"

#include <utility>

namespace pimlet::game {

// The memory lexicon's quiet and talk-more phrases, in the same order: one definition for the jar and the
// games.
const std::vector<std::u16string>& duration_words() { return pimlet::quiet_durations(); }
std::vector<std::u16string> quiet_phrases() { return pimlet::quiet_phrase_list(); }
std::vector<std::u16string> talk_more_phrases() { return pimlet::talk_more_phrase_list(); }
PhraseSet make_phrase_set(std::vector<std::u16string> phrases) { return pimlet::build_phrase_set(std::move(phrases)); }

}  // namespace pimlet::game
