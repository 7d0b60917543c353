#pragma once

// The small Gemma tokenizer of gemma_tokenizer_fixture, loaded once, and what generation tests build
// on it: token ids by piece, a token policy over its pieces and the action grammar's view of them.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "brain/generation/action_grammar.h"
#include "brain/sampling/gemma_policy.h"
#include "brain/sampling/gemma_tokenizer.h"

namespace pimlet::test {

// Ids of the fixture that generation tests name.
inline constexpr std::int32_t fixture_eos = 1;
inline constexpr std::int32_t fixture_turn_end = 5;    // "<turn|>"
inline constexpr std::int32_t fixture_first_byte = 9;  // "<0x00>"; byte b is id 9 + b

const GemmaTokenizer& fixture_tokenizer();
// The id of a piece of the fixture ("▁" for a space); throws std::out_of_range for other text.
std::int32_t fixture_id(std::string_view piece);
std::int32_t fixture_byte(unsigned char byte);
// Every piece of the fixture is a row; the given ids are banned and "a".."e" open replies.
std::unique_ptr<GemmaPolicy> fixture_policy(double boost = 0.15, std::vector<std::int32_t> bans = {});
// The fixture's pieces as the action grammar reads a vocabulary: "▁" as a space, byte tokens as
// their byte, specials as their text; "<eos>" and "<turn|>" end generation.
std::shared_ptr<const llama::ActVocab> fixture_act_vocab();

}  // namespace pimlet::test
