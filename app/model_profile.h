#pragma once

#include <cstdint>

namespace pimlet {

// The model profile: the small one ("e4b", folder models_e4b_dir, about 7 GB) or the large one
// ("gemma12b", folder models_dir, about 10 GB). The names are what preferences.json stores.
enum class MacModel : std::int32_t { e4b = 0, gemma12b = 1 };

inline const char* model_profile_name(MacModel profile) { return profile == MacModel::gemma12b ? "gemma12b" : "e4b"; }

}  // namespace pimlet
