/*
 * Parses the embedded JSON catalogue into 135 entries, each kept in UTF-8 and in UTF-16 converted
 * once at parse time, and serves them by index through a checked lookup whose first call triggers
 * the one-time build.
 */
#include "text/text_catalog.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "text/embedded_asset.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

constexpr std::size_t catalog_asset = 11;

std::string catalog_source() { return embedded_asset(catalog_asset); }

const TextCatalogEntry& entry_at(std::size_t index) {
    const TextCatalog& catalog = text_catalog();
    // The wording of the checked array subscript that callers have always seen.
    if (index >= catalog.size()) throw std::out_of_range("invalid array<T, N> subscript");
    return catalog[index];
}

}  // namespace

TextCatalog parse_text_catalog(std::string_view source) {
    TextCatalog catalog;
    const nlohmann::json parsed = nlohmann::json::parse(source);
    // The size is checked before any element is read, so an array that is too short or too long
    // fails as a whole rather than part-way through.
    if (!parsed.is_array() || parsed.size() != text_catalog_size) throw std::runtime_error("Invalid text catalog");
    for (std::size_t i = 0; i < text_catalog_size; ++i) {
        catalog[i].text = parsed[i].get<std::string>();
        catalog[i].wtext = js_text::utf8_to_utf16(catalog[i].text);
    }
    return catalog;
}

const TextCatalog& text_catalog() { return text_catalog_built_from<&catalog_source>(); }

const char* catalog_text(std::size_t index) { return entry_at(index).text.c_str(); }

const char16_t* catalog_wtext(std::size_t index) { return entry_at(index).wtext.c_str(); }

}  // namespace pimlet
