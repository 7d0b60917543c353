/*
 * Checks the text catalog: its 135-entry index range and the exceptions past it, UTF-8 and UTF-16
 * agreement for every entry, and the fixed shape of entries callers use whole. It also checks the
 * errors parse_text_catalog gives for a wrong count, a wrong type or broken JSON, and that a
 * failed build is tried again. For the embedded assets, it checks their index range, that assets
 * contain the markers and JSON members their readers look for, that asset 11 holds exactly the
 * catalog, and asset 7's record layout.
 */
#include "text/text_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "text/embedded_asset.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Builds a JSON array of count strings "text 0", "text 1" and so on, so a catalog can be made one
// entry short or one entry long of 135.
std::string strings_array(std::size_t count) {
    nlohmann::json array = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) array.push_back("text " + std::to_string(i));
    return array.dump();
}

template <class F>
std::string message_of(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

TEST(TextCatalog, IndexRange) {
    struct Case {
        std::size_t index;
        bool valid;
    };
    // 134 is the last valid index. static_cast of -1 gives the largest size_t, which must be
    // rejected rather than wrap into range.
    const Case cases[] = {{0, true}, {134, true}, {135, false}, {1000, false}, {static_cast<std::size_t>(-1), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        if (c.valid) {
            // For a valid index, both accessors return the stored entry: the narrow form as a C
            // string and the wide form as UTF-16.
            EXPECT_STREQ(catalog_text(c.index), text_catalog()[c.index].text.c_str());
            EXPECT_EQ(std::u16string(catalog_wtext(c.index)), text_catalog()[c.index].wtext);
        } else {
            EXPECT_THROW(catalog_text(c.index), std::out_of_range);
            // Both accessors throw the same message for an invalid index; the narrow one is also
            // checked to throw std::out_of_range.
            EXPECT_EQ(message_of([&] { catalog_wtext(c.index); }), "invalid array<T, N> subscript");
            EXPECT_EQ(message_of([&] { catalog_text(c.index); }), "invalid array<T, N> subscript");
        }
    }
}

TEST(TextCatalog, EntriesRoundTripBetweenUtf8AndUtf16) {
    bool saw_non_ascii = false;
    // Every entry must be non-empty, and its UTF-16 form must convert back to exactly its UTF-8
    // text. saw_non_ascii requires at least one byte of 0x80 or above, so multi-byte conversion is
    // actually exercised.
    for (const TextCatalogEntry& entry : text_catalog()) {
        EXPECT_FALSE(entry.text.empty());
        EXPECT_EQ(js_text::utf16_to_utf8(entry.wtext), entry.text);
        for (const char c : entry.text) saw_non_ascii = saw_non_ascii || static_cast<unsigned char>(c) >= 0x80;
    }
    EXPECT_TRUE(saw_non_ascii);
}

// Texts whose callers use them whole or fill them in: their shape is part of the contract.
TEST(TextCatalog, ShapeOfTextsUsedWhole) {
    struct Case {
        std::size_t index;
        std::string starts;
        std::string ends;
    };
    const Case cases[] = {
        {68, "ARRIVAL THIS VISIT\n", "\n"},  // whole arrival sections
        {134, "ARRIVAL THIS VISIT\n", "\n"},
        {42, "{name}", "."},  // a reaction line with its placeholder
        {17, " ", "."},       // closes "WORLD EVENT ...: " + line
        {125, "", " "},       // jar reply note pieces carry their own spacing
        {128, "", " "},
    };
    // An empty starts string is always a prefix, so entries 125 and 128 are checked only for their
    // trailing space.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const std::string text = catalog_text(c.index);
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_TRUE(text.ends_with(c.ends)) << text;
    }
}

TEST(TextCatalog, ParseFailures) {
    struct Case {
        std::string source;
        std::string message_start;
    };
    // This array keeps all 135 entries but makes index 70 a number, so only the element type is
    // wrong and the JSON library's type_error 302 is raised.
    nlohmann::json with_number = nlohmann::json::parse(strings_array(135));
    with_number[70] = 7;
    // A wrong count (134 or 136) and an object instead of an array give the catalog's own message.
    // Broken JSON and a trailing comment pass the parser's error through, so only message prefixes
    // are compared.
    const Case cases[] = {
        {strings_array(134), "Invalid text catalog"},
        {strings_array(136), "Invalid text catalog"},
        {R"({"0":"a"})", "Invalid text catalog"},
        {with_number.dump(), "[json.exception.type_error.302] type must be string, but is number"},
        {"[\"a\",", "[json.exception.parse_error"},
        {strings_array(135) + " // note", "[json.exception.parse_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.substr(0, 40));
        const std::string message = message_of([&] { parse_text_catalog(c.source); });
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    }
    // A correct 135-entry array parses, and its last entry keeps its text.
    EXPECT_EQ(parse_text_catalog(strings_array(135))[134].text, "text 134");
}

// Counts how many times the catalog source has been read.
int flaky_calls = 0;

// A source that is short the first time, like a damaged asset, and whole afterwards.
std::string flaky_source() {
    ++flaky_calls;
    return strings_array(flaky_calls == 1 ? 134 : 135);
}

TEST(TextCatalog, FailedBuildIsTriedAgain) {
    // The first build fails and is not kept. The second reads the source again and succeeds. The
    // third returns the same object without reading, which leaves flaky_calls at 2.
    EXPECT_EQ(message_of([] { text_catalog_built_from<&flaky_source>(); }), "Invalid text catalog");
    const TextCatalog& built = text_catalog_built_from<&flaky_source>();
    EXPECT_EQ(built[134].text, "text 134");
    EXPECT_EQ(&text_catalog_built_from<&flaky_source>(), &built);
    EXPECT_EQ(flaky_calls, 2);
}

TEST(EmbeddedAsset, IndexRange) {
    // Every asset below embedded_asset_count is non-empty, and its text form equals its raw bytes.
    for (std::size_t index = 0; index < embedded_asset_count; ++index) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(embedded_asset(index).empty());
        EXPECT_EQ(embedded_text_asset(index), embedded_asset(index));
    }
    // Index 13 is rejected with "Unknown asset"; the largest size_t is checked to throw
    // std::out_of_range.
    EXPECT_EQ(message_of([] { embedded_asset(13); }), "Unknown asset");
    EXPECT_THROW(embedded_asset(static_cast<std::size_t>(-1)), std::out_of_range);
}

TEST(EmbeddedAsset, RolesTheReadersRelyOn) {
    // Asset 0 carries the delivery-token instruction and asset 9 must not.
    EXPECT_NE(embedded_asset(0).find("Start every reply with exactly one delivery token:"), std::string::npos);
    EXPECT_EQ(embedded_asset(9).find("Start every reply with exactly one delivery token:"), std::string::npos);

    // Review instructions each show the members their parser reads.
    const std::pair<std::size_t, std::string> review_members[] = {
        {2, "\"trustDelta\""}, {3, "\"decision\""}, {4, "\"traitChanges\""}, {5, "\"approved\""}, {6, "\"keep\""}};
    for (const auto& [index, member] : review_members) {
        EXPECT_NE(embedded_asset(index).find(member), std::string::npos) << index;
    }
    EXPECT_NE(embedded_asset(8).find("\"summary\""), std::string::npos);
    EXPECT_NE(embedded_asset(8).find("\"description\""), std::string::npos);
    for (const std::size_t game : {9, 10}) {
        EXPECT_NE(embedded_asset(game).find("ACT:"), std::string::npos);
        EXPECT_NE(embedded_asset(game).find("SAY:"), std::string::npos);
    }

    // Asset 11 must parse as a JSON array of exactly text_catalog_size strings, equal in order to
    // the catalog's texts.
    const nlohmann::json catalogue = nlohmann::json::parse(embedded_asset(11));
    ASSERT_TRUE(catalogue.is_array());
    ASSERT_EQ(catalogue.size(), text_catalog_size);
    for (std::size_t i = 0; i < text_catalog_size; ++i) EXPECT_EQ(catalogue[i], text_catalog()[i].text);
}

TEST(EmbeddedAsset, BackstoryLibraryIsARecordArray) {
    // Asset 7 must be an array of objects. Each id is unique, because a failed set insert flags a
    // duplicate, and each key is "backstory:" followed by the id.
    const nlohmann::json library = nlohmann::json::parse(embedded_asset(7));
    ASSERT_TRUE(library.is_array());
    std::set<std::string> ids;
    for (const nlohmann::json& record : library) {
        ASSERT_TRUE(record.is_object());
        const std::string id = record.at("id").get<std::string>();
        EXPECT_TRUE(ids.insert(id).second) << id;
        EXPECT_EQ(record.at("key"), "backstory:" + id);
        EXPECT_EQ(record.at("source"), "backstory");
        EXPECT_EQ(record.at("kind"), "lore");
        EXPECT_FALSE(record.at("text").get<std::string>().empty());
        EXPECT_FALSE(record.at("feeling").get<std::string>().empty());
        EXPECT_TRUE(record.at("importance").is_number_integer());
        EXPECT_TRUE(record.at("revision").is_number_integer());
        for (const nlohmann::json& tag : record.at("tags")) {
            const std::string text = tag.get<std::string>();
            // A tag must come through js_text::lower unchanged, so it is already lower case under
            // the program's own lowering.
            EXPECT_EQ(js_text::utf16_to_utf8(js_text::lower(js_text::utf8_to_utf16(text))), text);
        }
    }
    // At least 10 records must exist, including the five named ids.
    EXPECT_GE(ids.size(), 10u);
    for (const char* id : {"city-of-applause", "bakery-alley", "lighthouse-winter", "sausage-heist", "red-kite"}) {
        EXPECT_TRUE(ids.contains(id)) << id;
    }
}

}  // namespace
}  // namespace pimlet
