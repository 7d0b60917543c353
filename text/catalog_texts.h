#pragma once

// The stored form of the text catalogue: one row per entry with the text and what it is for.

#include <array>
#include <cstddef>

namespace pimlet {

struct CatalogTextRow {
    const char* text;  // UTF-8
    const char* role;  // who reads it and for what
};

inline constexpr std::size_t catalog_text_rows = 135;

const std::array<CatalogTextRow, catalog_text_rows>& catalog_text_table() noexcept;

}  // namespace pimlet
