#pragma once

// The action section that ends a jar reply (action lines "ACT:<code>:<target>" and one optional
// "WANT:<code>:<target>:<trigger>" line), the action alphabet and its targets, and the inline action
// tags ("<S: sit>") that must not be spoken.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/reply_records.h"

namespace pimlet {

inline constexpr std::u16string_view action_alphabet = u"NCLMFPDERISTAYZKBGWQXHVU";
// Codes that take no target in an action line.
inline constexpr std::u16string_view targetless_codes = u"NCSTAKBGW";

struct ActionSection {
  std::vector<ReplyAction> actions;  // one to three, in line order
  std::u16string lines;              // the kept lines, joined by line feeds
  std::size_t offset = 0;            // where the section starts in the reply body

  bool operator==(const ActionSection&) const = default;
};

// One action line; nothing when it does not parse.
std::optional<ReplyAction> parse_action_line(std::u16string_view line);

// Whether a want's code and target go together.
bool check_action_letter(const ReplyWant& want);

// Whether a kept line of the section is a WANT line (also one cut short to "W", "WA", "WAN" or "WANT").
bool is_want_line(std::u16string_view line);

// The text without action tags; while streaming (finished false) a possible tag at the very end is held
// back.
std::u16string strip_action_tags(std::u16string_view text, bool finished);
// Whether the text ends inside what more text could still turn into an action tag.
bool action_tag_open(std::u16string_view text);

}  // namespace pimlet
