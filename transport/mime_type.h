#pragma once

#include <filesystem>
#include <string_view>

namespace pimlet::win {

// Content type of a page file from the last extension of its name, compared exactly (case matters);
// "application/octet-stream" for anything unknown.
std::string_view mime_type(std::string_view path);
std::string_view mime_type(const std::filesystem::path& path);

}  // namespace pimlet::win
