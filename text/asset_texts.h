#pragma once

// The stored form of the embedded assets: one row per asset with what it is for and how its bytes are
// made.

#include <array>
#include <cstddef>
#include <string>

namespace pimlet {

struct AssetRow {
    const char* role;
    std::string (*bytes)();
};

inline constexpr std::size_t asset_rows = 13;

const std::array<AssetRow, asset_rows>& asset_table() noexcept;

}  // namespace pimlet
