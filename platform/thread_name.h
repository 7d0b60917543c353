#pragma once

#include <string_view>

namespace pimlet::platform {

// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut there (never
// inside a UTF-8 sequence).
void set_thread_name(std::string_view name) noexcept;

// The name as it will be stored.
std::string_view cut_thread_name(std::string_view name) noexcept;

}  // namespace pimlet::platform
