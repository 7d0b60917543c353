#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "conversation/reply_pipeline.h"

namespace pimlet::test {

// The bytes' SHA-256 in lowercase hex, as a clip manifest gives it.
std::string sha256_hex(const std::string& bytes);

// Fills a clips base so that "Hello." in the mood "happy" is a clip of `samples` samples; anything else
// has no clip. The manifest gives `sha256`, or the clip's own digest when that is empty.
void write_hello_clip(const std::filesystem::path& base, std::size_t samples = 5000, const std::string& sha256 = "");

// One reply event as the speech controllers are fed it.
ResponseItem response_item(std::uint32_t kind, std::uint64_t reply, std::uint64_t index = 0, std::u16string text = u"");

}  // namespace pimlet::test
