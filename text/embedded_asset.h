#pragma once

// The thirteen text assets compiled into the program:
//   0 base system text of the jar conversation (holds the delivery-token sentence the chat looks for)
//   1 no user
//   2..6 review instructions for modes 0 (appraisal) .. 4 (memory)
//   7 backstory library (JSON array of memory records)
//   8 picture inspection instruction
//   9, 10 game prompts of the web game and of the office game ("tallyhall")
//   11 text catalogue source (JSON array of 135 strings)
//   12 base text addendum for the smaller models

#include <cstddef>
#include <string>

namespace pimlet {

inline constexpr std::size_t embedded_asset_count = 13;

// A new string with the asset's full bytes each call. Throws std::out_of_range "Unknown asset" for an
// index above 12.
std::string embedded_asset(std::size_t index);

// The same, under the name the game host uses for its text assets.
std::string embedded_text_asset(std::size_t index);

}  // namespace pimlet
