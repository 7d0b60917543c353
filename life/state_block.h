#pragma once

// The state block the page sends lists each thing in the jar on a line of its own: its id, "=" and its
// name.

#include <string>
#include <string_view>

#include "text/js_string.h"

namespace pimlet {

// Listed on a line after the first: the block has a line feed followed by the target and "=".
inline bool block_lists_target(std::u16string_view block, std::string_view target) {
  return block.find(u"\n" + js_text::utf8_to_utf16(target) + u"=") != std::u16string_view::npos;
}

}  // namespace pimlet
