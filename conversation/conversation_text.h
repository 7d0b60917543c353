#pragma once

// Small conversions shared by the conversation and jar life: whole-file reads, base64 of speech
// samples, the local-time line of the prompt context, the JSON forms of a plan and of a quoted text,
// and the summoning identity.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "conversation/reply_records.h"

namespace pimlet {

// Strict UTF-8 to UTF-16, unlike js_text::utf8_to_utf16, which replaces what it cannot read: throws
// std::invalid_argument "invalid UTF-8", "truncated UTF-8" or "invalid UTF-8 continuation". Overlong
// forms and encoded surrogates pass as computed.
std::u16string utf8_to_utf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// The whole file as bytes; empty when it cannot be opened or is no regular file.
std::string read_text_file(const std::filesystem::path& path);

// The samples' little-endian bytes as standard base64.
std::string base64_encode(const std::int16_t* samples, std::size_t count);

// "[Local time: YYYY-MM-DD HH:MM; ZONE]\n".
std::string local_time_stamp();

// {"code", "target" (null without one), "steps" only for two or more actions}.
nlohmann::json plan_to_json(const ReplyPlan& plan);

// A JSON string literal in UTF-16: quote and backslash escaped, units below 0x20 as \u00XX.
std::u16string quote_json_u16(std::u16string_view text);

// "summoning:" and a new random (version 4) GUID in lower-case hexadecimal. Throws
// std::runtime_error "CoCreateGuid failed" when no random bytes can be had.
std::string new_guid_string();

}  // namespace pimlet
