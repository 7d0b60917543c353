/*
 * Tests parse_json with both nlohmann::json and nlohmann::ordered_json. It checks a nesting limit
 * of 64 that counts arrays and objects together, ignores brackets inside strings and holds at very
 * large depths. It also checks the error prefix for malformed text and that member order is kept
 * only by ordered_json.
 */
#include "text/json_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace pimlet {
namespace {

// Builds levels opening brackets followed by as many closing ones; 3 gives [[[]]].
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `arrays` arrays around `objects` objects {"k": {"k": ... 1}}.
std::string mixed(std::size_t arrays, std::size_t objects) {
    // Depth is arrays plus objects: mixed(32, 33) nests 65 containers and must be rejected, while
    // mixed(32, 32) nests exactly 64.
    std::string text(arrays, '[');
    for (std::size_t i = 0; i < objects; ++i) text += "{\"k\": ";
    text += "1";
    text += std::string(objects, '}');
    text += std::string(arrays, ']');
    return text;
}

TEST(ParseJson, DepthLimitAndErrors) {
    const std::string deep = "JSON nested deeper than 64 levels";
    const struct {
        const char* name;
        std::string text;
        const char* error;  // the start of the error, or null when it parses
    } cases[] = {
        {"64 arrays", nested_arrays(64), nullptr},
        {"65 arrays", nested_arrays(65), deep.c_str()},
        {"200,000 arrays", nested_arrays(200000), deep.c_str()},
        {"objects and arrays mixed, 64 levels", mixed(32, 32), nullptr},
        {"objects and arrays mixed, 65 levels", mixed(32, 33), deep.c_str()},
        {"brackets inside strings do not count", "[\"" + std::string(100, '[') + "\\\"{{{{\"]", nullptr},
        {"an escaped backslash ends before the quote", "[\"\\\\\", " + nested_arrays(64) + "]", deep.c_str()},
        {"closing brackets first do not buy depth", std::string(10, ']') + nested_arrays(65), deep.c_str()},
        {"unclosed", "{\"a\": [1, 2", "Invalid JSON: "},
        {"empty", "", "Invalid JSON: "},
        {"trailing text", "{} x", "Invalid JSON: "},
        {"invalid UTF-8 in a string", "[\"\xFF\"]", "Invalid JSON: "},
        {"a plain value", "42", nullptr},
    };
    // Each case runs with both JSON types, so the depth limit and error text hold whichever type
    // parse_json builds.
    for (const auto& c : cases) {
        for (const bool ordered : {false, true}) {
            try {
                if (ordered) {
                    parse_json<nlohmann::ordered_json>(c.text);
                } else {
                    parse_json<nlohmann::json>(c.text);
                }
                // Reaching this line with an expected error means the text was wrongly accepted.
                EXPECT_EQ(c.error, nullptr) << c.name << " parsed";
            } catch (const JsonParseError& error) {
                ASSERT_NE(c.error, nullptr) << c.name << ": " << error.what();
                EXPECT_TRUE(std::string(error.what()).starts_with(c.error)) << c.name << ": " << error.what();
            }
        }
    }
}

TEST(ParseJson, KeepsMemberOrderOnlyWhenAskedTo) {
    const std::string text = R"({"b": 1, "a": {"y": [true, null], "x": "é"}})";
    // ordered_json keeps the input order b, a and y, x, while plain json sorts keys, putting a
    // before b and x before y.
    EXPECT_EQ(parse_json<nlohmann::ordered_json>(text).dump(), R"({"b":1,"a":{"y":[true,null],"x":"é"}})");
    EXPECT_EQ(parse_json<nlohmann::json>(text).dump(), R"({"a":{"x":"é","y":[true,null]},"b":1})");
}

}  // namespace
}  // namespace pimlet
