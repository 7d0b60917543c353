#pragma once

// Referring phrases of the player turned into object names ("the red apple too" -> "red apple"), count
// words, and the utterance without its leading interjections and call word.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::game {

// Absent: no content word at all. Present and empty: it refers to something but names nothing usable
// ("that one", "the thing by the tree"). Present with a text: lower-case words joined by single blanks.
using ObjectReference = std::optional<std::optional<std::u16string>>;

ObjectReference strip_trailing_particles(std::u16string_view text);
std::optional<std::u16string> object_name(std::u16string_view text);

// Markers are tried in order; one longer than the text is skipped, an empty one stands for the whole
// text, any other is found as its first plain occurrence and yields the text after it.
std::optional<std::u16string> object_name_after_markers(std::u16string_view text,
                                                        const std::vector<std::u16string_view>& markers);
// As object_name_after_markers, with a trailing "and then sit" (or the like) cut off first.
std::optional<std::u16string> object_name_before_follow_up(std::u16string_view text,
                                                           const std::vector<std::u16string_view>& markers);
// The reference after the first marker that occurs, even when it is absent or names nothing.
ObjectReference object_reference_after_markers(std::u16string_view text,
                                               const std::vector<std::u16string_view>& markers);
// The text after a marker, as those three find it.
std::optional<std::u16string_view> text_after_marker(std::u16string_view text, std::u16string_view marker);

// Digits (capped at 1,000,000,000) or one to twelve in words; 0 for anything else.
int count_word_value(std::u16string_view word);
std::optional<std::u16string> strip_leading_count(std::u16string_view text);
// The whole input, untrimmed, when nothing would be left.
std::u16string strip_address_prefix(std::u16string_view text);

}  // namespace pimlet::game
