/*
 * Returns a new copy of one compiled-in asset's bytes by index, after checking the index against
 * the asset count.
 */
#include "text/embedded_asset.h"

#include <stdexcept>

#include "text/asset_texts.h"

namespace pimlet {

static_assert(asset_rows == embedded_asset_count);

std::string embedded_asset(std::size_t index) {
    if (index >= embedded_asset_count) throw std::out_of_range("Unknown asset");
    return asset_table()[index].bytes();
}

std::string embedded_text_asset(std::size_t index) { return embedded_asset(index); }

}  // namespace pimlet
