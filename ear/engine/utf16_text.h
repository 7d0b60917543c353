#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::ear {

// UTF-8 text as ICU takes it: the UTF-16 units and, for each unit, the byte offset of its code
// point, then one final entry holding the UTF-8 length.
struct Utf16Text {
  std::string_view utf8;
  std::vector<char16_t> units;
  std::vector<std::uint32_t> offsets;
};

// Throws std::invalid_argument "invalid UTF-8" for malformed, over-long, surrogate, out-of-range
// or cut-off sequences.
Utf16Text utf16_text(std::string_view utf8);

bool is_valid_utf8(std::string_view utf8);

// The standard 1- to 4-byte encoding, unchecked.
std::string utf8_from_code_point(std::uint32_t code_point);

}  // namespace pimlet::ear
