#pragma once

#include <cstddef>

namespace pimlet::platform {

// Fills the buffer from the kernel's random generator (getrandom); false when it cannot.
bool fill_random(void* buffer, std::size_t size) noexcept;

}  // namespace pimlet::platform
