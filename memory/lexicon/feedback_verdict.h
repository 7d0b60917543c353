#pragma once

// Whether what the human said was praise, a scolding or neither. Cautious on purpose: a friendly opening
// before a command, a request for quiet, thanks, an idiom or a question is no feedback.

#include <cstdint>
#include <string_view>

#include "memory/lexicon/feedback_lexicon.h"
#include "memory/lexicon/utterance_matchers.h"

namespace pimlet {

enum class FeedbackVerdict : std::int32_t { none = 0, praise = 1, scold = 2 };

// Praise only as a whole; a scolding also in the first sentence. Never throws on a text the rule engine
// cannot finish: that text is no feedback.
FeedbackVerdict feedback_verdict(std::u16string_view utterance);

// raw is the sentence as given, trimmed; normal is its normal form.
FeedbackVerdict sentence_feedback_verdict(std::u16string_view raw, const NormalizedUtterance& normal);
bool is_scold_sentence(std::u16string_view normal_text);
bool is_non_feedback(std::u16string_view raw, const NormalizedUtterance& normal);

// Adds each addition to the first accumulator entry of the same name, else appends a copy.
void accumulate_named_levels(NamedLevels& accumulator, const NamedLevels& additions);

}  // namespace pimlet
