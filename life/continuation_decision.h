#pragma once

// The brain's decision whether the companion adds something after his reply has played: the question
// put to it and the strict reading of its JSON answer (short additions only, no markup, questions
// only when it said it asks).

#include <string>
#include <string_view>
#include <vector>

namespace pimlet {

struct ContinuationDecision {
  std::u16string outcome = u"invalid";  // "invalid", "silent" or "continue"
  std::u16string addition;              // what to say when continuing
  std::u16string reason;                // "waiting for human" or "exchange complete", or empty
};

struct HeardLine {
  std::u16string role;  // "human" marks the human's lines
  std::u16string text;
};

// The last 8 lines, the factual context ("{}" when empty) and how long the human has been quiet.
std::u16string continuation_prompt(const std::vector<HeardLine>& lines, std::u16string_view context, double quiet_seconds);

// Never throws: an answer that cannot be read is "invalid".
ContinuationDecision parse_continuation_decision(std::u16string_view answer);

}  // namespace pimlet
