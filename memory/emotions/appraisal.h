#pragma once

// Reading the model's emotion appraisal: strict JSON first, then a lenient scan of broken or cut-off
// output, then the bounded deltas it asks for.

#include <optional>
#include <string>
#include <string_view>

#include "memory/emotions/emotion_levels.h"

namespace pimlet {

struct ParsedAppraisal {
  // Names as the model wrote them; NaN for a value that is not a number.
  NamedLevels emotions;
  std::optional<double> trust_delta;
  bool is_object = false;
  bool harm = false;
};

// Absent when nothing usable was found. Never throws on model output.
std::optional<ParsedAppraisal> parse_appraisal(std::u16string_view answer);
// The fallback for text that is not valid JSON.
std::optional<ParsedAppraisal> salvage_appraisal(std::u16string_view text);
// At most three emotion steps (the largest changes) and a trust step, each bounded.
std::optional<NamedLevels> appraisal_deltas(const ParsedAppraisal& parsed, const NamedLevels& levels);

}  // namespace pimlet
