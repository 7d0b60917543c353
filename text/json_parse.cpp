#include "text/json_parse.h"

#include <nlohmann/json.hpp>

namespace pimlet {
namespace {

// Checked before parsing, so nothing deeper is ever built. Brackets inside strings do not count;
// for a text that is not JSON at all the parser gives the error.
void check_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > kJsonDepthLimit) throw JsonParseError("JSON nested deeper than 64 levels");
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
}

}  // namespace

template <class Json>
Json parse_json(std::string_view text) {
    check_depth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        throw JsonParseError(std::string("Invalid JSON: ") + error.what());
    }
}

template nlohmann::json parse_json<nlohmann::json>(std::string_view text);
template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view text);

}  // namespace pimlet
