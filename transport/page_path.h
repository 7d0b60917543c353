#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pimlet::win {

// The page file a request target names, relative to the web root ("index.html" for a target ending
// in '/'), or nothing when the target must be answered 404: empty, not starting with '/', holding
// '%' (nothing is %-decoded), '\' or ':', refused by `LoopbackTransport::safe_segment`, or not
// valid UTF-8. The query is cut off first.
std::optional<std::string> page_file_path(std::string_view target);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace pimlet::win
