#pragma once

// Text from outside the brain (the user's words, typed text, the caller's suffix and state texts) is
// cleaned before it enters a prompt, so that nothing typed can turn into a control token: the tokenizer
// makes a turn marker of its text wherever it stands. Removal runs until nothing is left to remove,
// since taking one marker out can join the text around it into another ("<|tu<bos>rn>").
//
// The chat and the typing prefill clean the same pieces the same way, so a typing prefill stays a prefix
// of the chat's prompt.

#include <string>
#include <string_view>

namespace pimlet {

// Native rule 13 removed until the text no longer changes: special-token texts and white space at
// either end.
std::string clean_outside_text(std::string_view text);

// Only the special-token texts of rule 13 removed, until none is left; white space at the ends stays
// (state and update sections are laid out by their line breaks).
std::string drop_special_text(std::string_view text);

}  // namespace pimlet
