#pragma once

// The one way to read JSON that the program did not just build itself: page messages, game
// snapshots, preferences and every state file read back, which a user, another process or a crash
// can leave in any shape.

#include <stdexcept>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

// Deepest nesting of arrays and objects accepted. The value conversions, comparisons and the writer
// recurse once per level, so a file of 200,000 brackets would overflow the stack long after it was
// read; real documents of this program nest a handful of levels.
inline constexpr int kJsonDepthLimit = 64;

// Refused input: "JSON nested deeper than 64 levels", or "Invalid JSON: " and the parser's reason.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a whole JSON text (nlohmann::json or nlohmann::ordered_json). Throws JsonParseError.
template <class Json>
Json parse_json(std::string_view text);

}  // namespace pimlet
