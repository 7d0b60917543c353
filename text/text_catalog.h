#pragma once

// The text catalogue: 135 fixed texts (lines, labels, prompt pieces) that other subsystems pick by index.
// It is parsed once from embedded asset 11 and kept for the life of the process in UTF-8 and UTF-16.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace pimlet {

struct TextCatalogEntry {
    std::string text;      // UTF-8
    std::u16string wtext;  // the same text in UTF-16
};

inline constexpr std::size_t text_catalog_size = 135;

using TextCatalog = std::array<TextCatalogEntry, text_catalog_size>;

// Built on first use under thread-safe one-time initialisation; a failed build leaves nothing behind
// and the next call builds again.
const TextCatalog& text_catalog();

// Zero-terminated entry texts, valid for the life of the process. Throw std::out_of_range
// "invalid array<T, N> subscript" for an index above 134.
const char* catalog_text(std::size_t index);
const char16_t* catalog_wtext(std::size_t index);

// The catalogue of a source text: one JSON array of exactly 135 strings. Throws std::runtime_error
// "Invalid text catalog" for anything else than an array of 135 elements, the JSON library's parse error
// for malformed JSON and its type error for an element that is not a string.
TextCatalog parse_text_catalog(std::string_view source);

// The one-time build of a catalogue from a source function; text_catalog() is this with embedded asset 11.
template <auto Source>
const TextCatalog& text_catalog_built_from() {
    static const TextCatalog catalog = parse_text_catalog(Source());
    return catalog;
}

}  // namespace pimlet
