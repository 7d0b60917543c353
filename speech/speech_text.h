#pragma once

#include <string>
#include <string_view>

namespace pimlet::pocket {

// Leading and trailing white space removed, every inner run turned into one ASCII space. White space
// is the bytes 9 to 13 and 32 plus the Unicode space separators, line and paragraph separators and
// the byte order mark.
std::string collapse_speech_whitespace(std::string_view text);

// The form under which texts are compared: "..." runs become the ellipsis, white space collapsed.
std::string speech_normal_form(std::string_view text);

// The scripted-clip lookup key: mood, a line feed, then the normal form of the text.
std::string clip_key(std::string_view text, std::string_view mood);

// Markdown marks removed (whole fenced blocks, then '#', '*', '>', '_' and '`'), white space
// collapsed; the ellipsis step of the normal form is not applied.
std::string strip_speech_markdown(std::string_view text);

}  // namespace pimlet::pocket
