#pragma once

// The brain's two answers of a personality review, read into records whose every member is present,
// typed and bounded whatever the model wrote: the proposal and the verifier's verdict.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "memory/trait_state.h"

namespace pimlet {

using TraitProposal = nlohmann::ordered_json;
using TraitVerdict = nlohmann::ordered_json;

// The answer without a leading "```json" and a trailing "```" fence, parsed. Throws std::runtime_error
// "invalid JSON: <parser message>".
nlohmann::ordered_json parse_review_answer(std::u16string_view answer);

TraitProposal parse_trait_proposal(const nlohmann::ordered_json& answer, const TraitState& state, double max_step);
TraitVerdict parse_trait_verdict(const nlohmann::ordered_json& answer);

// The model's own object with the proposal members normalised; the emotion delta members are dropped.
nlohmann::ordered_json normalise_proposal_answer(const nlohmann::ordered_json& answer, const TraitState& stored,
                                                 double max_step, const nlohmann::ordered_json& settings);

// String(value) with white-space runs made one blank, ends trimmed, at most 220 units.
std::u16string clean_review_text(const nlohmann::ordered_json& value);
std::u16string clean_review_text_view(std::u16string_view text);

}  // namespace pimlet
