/*
 * Checks the JavaScript-style reading of nlohmann JSON values: member lookup through pointers that
 * may be null, empty containers in place of the wrong kind, truthiness, String and Number
 * conversions into UTF-16, fallback and first-truthy picks, and compact stringifying. A failing
 * case prints its value through show.
 */
#include "text/js_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet::js_text {
namespace {

// Dumps compactly and replaces invalid UTF-8 instead of throwing, so a case holding bad bytes can
// still be printed.
std::string show(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(JsJson, MemberLookup) {
    const Json value = Json::parse(R"({"b": 1, "a": {"x": null}, "": 2})");
    // The address must equal the stored first member's, so the lookup hands back the element
    // itself. Keys match exactly: "B" misses, and the empty key is found.
    EXPECT_EQ(find_member(&value, "b"), &value.front());
    EXPECT_EQ(*find_member(&value, ""), 2);
    EXPECT_EQ(find_member(&value, "c"), nullptr);
    EXPECT_EQ(find_member(&value, "B"), nullptr);
    // member passes null along, so a missing link anywhere in a chain ends in nullptr with no
    // checks between steps.
    EXPECT_TRUE(member(member(&value, "a"), "x")->is_null());
    EXPECT_EQ(member(member(&value, "zz"), "x"), nullptr);
    EXPECT_EQ(member(nullptr, "a"), nullptr);
    const Json array = Json::parse("[1]");
    EXPECT_EQ(find_member(&array, "0"), nullptr);

    // Insertion order is kept and the first of repeated keys is found.
    Json ordered = Json::object();
    ordered["z"] = 1;
    ordered["y"] = 2;
    EXPECT_EQ(ordered.begin().key(), "z");
    EXPECT_EQ(*member(&ordered, "y"), 2);
}

TEST(JsJson, SharedEmptyContainers) {
    const Json text = "words";
    const Json object = Json::parse(R"({"k": 1})");
    const Json array = Json::parse("[1, 2]");
    // A value of the right kind comes back as itself. Any other kind, or null, gets an empty
    // container of the asked kind, and the last check shows the empty array is shared: it has the
    // same address for a string and for null.
    EXPECT_EQ(&as_object(&object), &object);
    EXPECT_EQ(&as_array(&array), &array);
    for (const Json* other : {&text, &array, static_cast<const Json*>(nullptr)}) {
        EXPECT_TRUE(as_object(other).is_object());
        EXPECT_TRUE(as_object(other).empty());
    }
    for (const Json* other : {&text, &object, static_cast<const Json*>(nullptr)}) {
        EXPECT_TRUE(as_array(other).is_array());
        EXPECT_EQ(as_array(other).size(), 0u);
    }
    EXPECT_EQ(&as_array(&text), &as_array(nullptr));
}

// Falsy here are 0, -0, NaN, the empty string, false and null, while "0", "false" and empty
// containers are truthy. is_true and is_false accept only the booleans, is_object rejects arrays,
// and is_defined fails only for JSON null.
TEST(JsJson, TruthinessAndKinds) {
    const struct {
        Json value;
        bool truthy;
        bool is_true;
        bool is_false;
        bool is_object;
        bool is_defined;
    } cases[] = {
        {0, false, false, false, false, true},
        {-0.0, false, false, false, false, true},
        {std::numeric_limits<double>::quiet_NaN(), false, false, false, false, true},
        {"", false, false, false, false, true},
        {false, false, false, true, false, true},
        {nullptr, false, false, false, false, false},
        {"0", true, false, false, false, true},
        {"false", true, false, false, false, true},
        {Json::array(), true, false, false, false, true},
        {Json::object(), true, false, false, true, true},
        {true, true, true, false, false, true},
        {-3, true, false, false, false, true},
        {18446744073709551615u, true, false, false, false, true},
        {0.5, true, false, false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truthy(&c.value), c.truthy) << show(c.value);
        EXPECT_EQ(is_true(&c.value), c.is_true) << show(c.value);
        EXPECT_EQ(is_false(&c.value), c.is_false) << show(c.value);
        EXPECT_EQ(is_object(&c.value), c.is_object) << show(c.value);
        EXPECT_EQ(is_defined(&c.value), c.is_defined) << show(c.value);
    }
    // A null pointer, as for a missing member, answers false to every predicate.
    EXPECT_FALSE(truthy(nullptr));
    EXPECT_FALSE(is_true(nullptr));
    EXPECT_FALSE(is_false(nullptr));
    EXPECT_FALSE(is_object(nullptr));
    EXPECT_FALSE(is_defined(nullptr));
}

// Arrays join with commas; nested arrays are flattened, and null or empty elements are left blank.
// Objects and binary values give [object Object]. Numbers take the shortest form, switch to e+
// from 1e21, and turn -0 into 0. Invalid UTF-8 becomes U+FFFD.
TEST(JsJson, StringOfValue) {
    const struct {
        Json value;
        std::u16string text;
    } cases[] = {
        {nullptr, u""},
        {Json::array(), u""},
        {Json::parse("[null]"), u""},
        {Json::parse("[[]]"), u""},
        {Json::parse("[1, null, 2]"), u"1,,2"},
        {Json::parse("[[1, 2], 3]"), u"1,2,3"},
        {Json::parse(R"([{}, 2])"), u"[object Object],2"},
        {Json::object(), u"[object Object]"},
        {1.0, u"1"},
        {3, u"3"},
        {1e300, u"1e+300"},
        {1e21, u"1e+21"},
        {-0.0, u"0"},
        {true, u"true"},
        {false, u"false"},
        {"h\u00E9 \xF0\x9F\x90\xB6", u"h\u00E9 \U0001F436"},
        {"bad \xC3", u"bad \uFFFD"},
        {Json::binary({1, 2}), u"[object Object]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(&c.value), c.text) << show(c.value);
    }
    EXPECT_EQ(to_string(nullptr), u"");
}

// Strings are trimmed and read as decimal or hex, and trailing text gives NaN. Arrays go through
// their joined string, so [] is 0, [[3]] is 3 and [1, 2] is NaN. 9007199254740993 lands on
// 9007199254740992, the nearest double.
TEST(JsJson, NumberOfValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        Json value;
        double number;
    } cases[] = {
        {"  12  ", 12},
        {"", 0},
        {"0x10", 16},
        {"12px", nan},
        {Json::array(), 0},
        {Json::parse(R"([" 7 "])"), 7},
        {Json::parse("[5]"), 5},
        {Json::parse("[null]"), 0},
        {Json::parse("[[3]]"), 3},
        {Json::parse("[1, 2]"), nan},
        {true, 1},
        {false, 0},
        {nullptr, 0},
        {Json::object(), nan},
        {-4.5, -4.5},
        {9007199254740993, 9007199254740992.0},
    };
    for (const auto& c : cases) {
        const double got = value_to_number(&c.value);
        // NaN never equals itself, so those cases are checked with isnan.
        if (std::isnan(c.number)) {
            EXPECT_TRUE(std::isnan(got)) << show(c.value);
        } else {
            EXPECT_EQ(got, c.number) << show(c.value);
        }
    }
    // A null pointer converts to NaN, unlike a JSON null, which gives 0.
    EXPECT_TRUE(std::isnan(value_to_number(nullptr)));
}

// The converted text is trimmed, with U+3000 counted as blank. The fallback is used, untrimmed,
// only when nothing is left, so 0 keeps "0" while an empty array falls back.
TEST(JsJson, StringOrFallback) {
    const Json padded = "  hi  ";
    const Json spaces = " \u3000 ";
    const Json zero = 0;
    const Json empty_array = Json::array();
    EXPECT_EQ(string_or(&padded, u" dog "), u"hi");
    EXPECT_EQ(string_or(&spaces, u" dog "), u" dog ");
    EXPECT_EQ(string_or(nullptr, u" dog "), u" dog ");
    EXPECT_EQ(string_or(&zero, u"dog"), u"0");
    EXPECT_EQ(string_or(&empty_array, u"dog"), u"dog");
}

TEST(JsJson, FirstTruthy) {
    const Json zero = 0;
    const Json empty = "";
    const Json x = "x";
    const Json no = false;
    // Null pointers and falsy values are skipped. With no truthy value, or no pointers at all, the
    // result is nullptr.
    EXPECT_EQ(first_truthy({nullptr, &zero, &empty, &x}), &x);
    EXPECT_EQ(first_truthy({&zero, &no}), nullptr);
    EXPECT_EQ(first_truthy({}), nullptr);
}

TEST(JsJson, QuoteString) {
    const struct {
        std::u16string text;
        std::u16string quoted;
    } cases[] = {
        {u"", u"\"\""},
        {u"say \"hi\" \\ ok", u"\"say \\\"hi\\\" \\\\ ok\""},
        {u"\b\f\n\r\t", u"\"\\b\\f\\n\\r\\t\""},
        {u"\u0001\u001F", u"\"\\u0001\\u001f\""},
        {std::u16string(1, u'\0'), u"\"\\u0000\""},
        {u"\xDFFF", u"\"\\udfff\""},
        {u"a\xD83D", u"\"a\\ud83d\""},
        {u"\xDE00\xD83D", u"\"\\ude00\\ud83d\""},
        {u"\U0001F600", u"\"\U0001F600\""},
        {u"\u2028\u2029\u007F/", u"\"\u2028\u2029\u007F/\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_js_string(c.text), c.quoted) << to_utf8(c.quoted);
    }
}

TEST(JsJson, StringifyKeepsInsertionOrder) {
    Json value = Json::object();
    value["b"] = 1;
    value["a"] = Json::array({true, nullptr, "x"});
    EXPECT_EQ(to_js_json(value), u"{\"b\":1,\"a\":[true,null,\"x\"]}");

    // Output has no spaces. Infinity and NaN become null, and -0 becomes 0. Nested keys are
    // escaped the same way as strings, while é stays as it is.
    const struct {
        Json value;
        std::u16string text;
    } cases[] = {
        {1e21, u"1e+21"},
        {0.1, u"0.1"},
        {-0.0, u"0"},
        {std::numeric_limits<double>::infinity(), u"null"},
        {std::numeric_limits<double>::quiet_NaN(), u"null"},
        {-7, u"-7"},
        {nullptr, u"null"},
        {Json::object(), u"{}"},
        {Json::array(), u"[]"},
        {Json::parse(R"({"z":{"y":[],"\n":"\u00e9"},"a":false})"),
         u"{\"z\":{\"y\":[],\"\\n\":\"\u00E9\"},\"a\":false}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_js_json(c.value), c.text) << show(c.value);
    }
}

}  // namespace
}  // namespace pimlet::js_text
