#pragma once

// The phrases with which the player asks the companion to talk less ("be quiet for a while") or freely
// again ("you can talk more now"). The classifier looks the whole utterance up in sets built from them.

#include <string>
#include <vector>

#include "memory/lexicon/request_lexicon.h"

namespace pimlet::game {

// Each phrase's normalised words ("don't talk" is "don t talk"); membership is exact comparison.
using PhraseSet = pimlet::PhraseSet;

// "a bit", "a while", ..., "now": what a quiet phrase may last "for".
const std::vector<std::u16string>& duration_words();
// 134 phrases.
std::vector<std::u16string> quiet_phrases();
// 31 phrases.
std::vector<std::u16string> talk_more_phrases();
// A repeated normal form adds nothing.
PhraseSet make_phrase_set(std::vector<std::u16string> phrases);

}  // namespace pimlet::game
