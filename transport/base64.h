#pragma once

#include <string>
#include <string_view>

namespace pimlet::win {

// Standard base64 with '=' padding.
std::string base64(std::string_view bytes);

// Strict decoding of standard base64: whole groups of four, '=' only as the last one or two
// characters, unused bits zero. False for an empty text or anything else.
bool base64_decode(std::string_view text, std::string& bytes);

}  // namespace pimlet::win
