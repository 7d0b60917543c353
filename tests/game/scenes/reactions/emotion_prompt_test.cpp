/*
 * Tests that emotion_prompt builds the emotion section of a prompt from the human's words, a world
 * snapshot and emotion levels, and checks the fixed tables for strike reactions. The helpers turn
 * the UTF-16 result into UTF-8 and cut out just the moment line, so each case compares only the
 * part it is about. The cases cover the bond word chosen from trust and affection, which moment
 * line wins when several apply, low-health bounds on malformed worlds, and the exact layout of the
 * whole section. The last test applies one strike's emotion steps and checks the line pools and
 * voice styles.
 */
#include "game/scenes/reactions/emotion_prompt.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "game/scenes/reactions/strike_reactions.h"
#include "memory/emotions/emotion_levels.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// Passes world and emotions by address, as emotion_prompt takes pointers, and decodes the result
// so it can be compared with plain std::string literals.
std::string prompt(const std::u16string& words, const Json& world, const Json& emotions,
                   std::optional<std::string> kind = std::nullopt) {
    return js_text::utf16_to_utf8(emotion_prompt(words, &world, &emotions, kind));
}

// Cuts out the text after the "CURRENT MOMENT\n" header (15 characters) and drops the final
// newline. For "...CURRENT MOMENT\nX\n", the size is at + 17, so substr(at + 15, 1) gives "X".
// With no moment, the quoted HUMAN block is returned with a "HUMAN:" prefix, so quoted words can
// never equal a moment line; "?" means neither header was found.
std::string moment_of(const std::string& section) {
    const auto at = section.find("CURRENT MOMENT\n");
    if (at != std::string::npos) return section.substr(at + 15, section.size() - at - 16);
    const auto human = section.find("HUMAN\n");
    return human == std::string::npos ? "?" : "HUMAN:" + section.substr(human + 6, section.size() - human - 7);
}

// Expected moment lines are taken from the catalogue by index, so the cases check which entry was
// chosen, not its wording.
std::string entry(std::size_t index) { return catalog_text(index); }

TEST(EmotionPrompt, BondWord) {
    struct Case {
        const char* emotions;
        const char* bond;
    };
    // The cases fit a rule where trust or affection reaching 0.55 gives a Close bond and 0.54 for
    // both does not. A numeric string such as "0.9" still counts, while non-numeric text, null, a
    // missing member or an array in place of an object fall back to Guarded.
    const Case cases[] = {
        {R"({"trust":0.55})", "Close bond."},
        {R"({"trust":0.5,"affection":0.55})", "Close bond."},
        {R"({"trust":0.54,"affection":0.54})", "Guarded bond."},
        {R"({})", "Guarded bond."},
        {R"({"trust":"0.9"})", "Close bond."},
        {R"({"trust":"high","affection":null})", "Guarded bond."},
        {R"([0.9])", "Guarded bond."},
    };
    for (const Case& c : cases) {
        const std::string section = prompt(u"hi", Json::object(), Json::parse(c.emotions));
        // The bond word follows ". " and ends its line, so searching with both delimiters keeps it
        // from matching text elsewhere.
        EXPECT_NE(section.find(std::string(". ") + c.bond + "\n"), std::string::npos) << c.emotions << section;
    }
}

TEST(EmotionPrompt, MomentByPrecedence) {
    const Json low_player = {{"player", {{"health", 0.3}}}};
    const Json hurt_companion = {{"companion", {{"health", 0.2}}}};
    const Json calm = Json::object();
    const std::string apology = "Relief at making up. Meet the apology with a small, sincere connection.";
    struct Case {
        std::u16string words;
        const Json& world;
        std::optional<std::string> kind;
        std::string moment;
    };
    // The order shown here: a given reaction kind wins over an apology and over low health. An
    // apology wins over low health and must be the whole trimmed text, with case and a curly
    // apostrophe ignored but an extra inner space not allowed. Low player health wins over a
    // question about fun, and that question must start the words. A hurt companion adds entry 50,
    // trimmed, after any question line. An unknown kind such as "grumble" falls back to quoting
    // the words.
    const Case cases[] = {
        {u"sorry, that was me", calm, "praise", entry(46)},
        {u"sorry", low_player, "scold", entry(47)},
        {u"  I'm sorry  ", low_player, std::nullopt, apology},
        {u"I\u2019M SORRY", calm, std::nullopt, apology},
        {u"i am sorry", calm, std::nullopt, apology},
        {u"I apologize", calm, std::nullopt, apology},
        {u"i apologise for that", calm, std::nullopt, apology},
        {u"sorrybones", calm, std::nullopt, "HUMAN:sorrybones"},
        {u"well I'm sorry", calm, std::nullopt, "HUMAN:well I'm sorry"},
        {u"I am  sorry", calm, std::nullopt, "HUMAN:I am  sorry"},
        {u"are you having fun?", low_player, std::nullopt, entry(48)},
        {u"Are you having fun?", calm, std::nullopt, entry(49)},
        {u"how do you like it", calm, std::nullopt, entry(49)},
        {u"Do you enjoy this", calm, std::nullopt, entry(49)},
        {u"so do you enjoy this", calm, std::nullopt, "HUMAN:so do you enjoy this"},
        {u"go left", hurt_companion, std::nullopt, js_text::utf16_to_utf8(js_text::trim_view(catalog_wtext(50)))},
        {u"do you like it", hurt_companion, std::nullopt,
         js_text::utf16_to_utf8(js_text::trim_view(js_text::to_utf16(entry(49) + entry(50))))},
        {u"other", calm, "grumble", "HUMAN:other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moment_of(prompt(c.words, c.world, Json::object(), c.kind)), c.moment)
            << js_text::utf16_to_utf8(c.words);
    }
}

TEST(EmotionPrompt, LowHealthBoundsAndMalformedWorlds) {
    struct Case {
        const char* world;
        bool low;
    };
    // 0.3 counts as low and 0 does not. A numeric string is read as a number, while null, a
    // non-object player or an array world never count as low.
    const Case cases[] = {
        {R"({"player":{"health":0.3}})", true},   {R"({"player":{"health":0.29}})", true},
        {R"({"player":{"health":0}})", false},    {R"({"player":{"health":0.31}})", false},
        {R"({"player":{"health":"0.2"}})", true}, {R"({"player":{"health":null}})", false},
        {R"({"player":[0.2]})", false},           {R"([1])", false},
    };
    for (const Case& c : cases) {
        // "go" sets off no other moment, so the moment equals entry 48 only when health is low.
        EXPECT_EQ(moment_of(prompt(u"go", Json::parse(c.world), Json::object())) == entry(48), c.low) << c.world;
    }
    // Both pointers may be null; the call must still return without throwing.
    EXPECT_NO_THROW(emotion_prompt(u"hi", nullptr, nullptr, std::nullopt));
}

// The words are quoted verbatim, untrimmed, up to 100 UTF-16 units. At 101 units the HUMAN block
// gives way to a general moment line.
TEST(EmotionPrompt, WholeSection) {
    const std::u16string hundred(100, u'a');
    const Json emotions = Json::parse(R"({"pride":0.8,"curiosity":0.7,"trust":0.2})");
    // The feeling text is built from the same levels in the same order, so this test does not
    // depend on how describe_emotions words them.
    const std::string feeling =
        js_text::utf16_to_utf8(describe_emotions({{u"pride", 0.8}, {u"curiosity", 0.7}, {u"trust", 0.2}}));
    EXPECT_EQ(prompt(hundred, Json::object(), emotions),
              "\nCURRENT EMOTIONS\n" + feeling + ". Guarded bond.\nHUMAN\n" + std::string(100, 'a') + "\n");
    EXPECT_EQ(prompt(hundred + u"a", Json::object(), emotions),
              "\nCURRENT EMOTIONS\n" + feeling + ". Guarded bond.\nCURRENT MOMENT\nAnswer the human's latest words.\n");
    EXPECT_EQ(prompt(u"  hi  ", Json::object(), Json::object()),
              "\nCURRENT EMOTIONS\n" + js_text::utf16_to_utf8(describe_emotions({})) + ". Guarded bond.\nHUMAN\n  hi  \n");
}

TEST(StrikeReactions, StepsPoolsAndStyles) {
    const Json& deltas = struck_emotion_deltas();
    EXPECT_EQ(deltas.at("irritation"), -0.25);
    EXPECT_EQ(deltas.at("trust"), -0.025);
    EXPECT_EQ(deltas.size(), 6u);
    // One strike moves each emotion by its step and no more.
    NamedLevels levels = clamp_emotions({{u"irritation", 0.5}, {u"sadness", 0.1}, {u"trust", 0.5}});
    NamedLevels steps;
    // Each delta becomes a named step with a UTF-16 name, matching the form apply_emotion_steps
    // takes.
    for (const auto& [name, step] : deltas.items()) steps.push_back({js_text::to_utf16(name), step.get<double>()});
    apply_emotion_steps(levels, steps);
    EXPECT_DOUBLE_EQ(*find_named_value(levels, u"irritation"), 0.25);
    // Sadness goes from 0.1 to 0.35, so its step is +0.25, while the irritation and trust steps
    // are the negative deltas checked above.
    EXPECT_DOUBLE_EQ(*find_named_value(levels, u"sadness"), 0.35);
    EXPECT_DOUBLE_EQ(*find_named_value(levels, u"trust"), 0.475);

    EXPECT_EQ(first_strike_lines().size(), 4u);
    EXPECT_EQ(first_strike_lines()[3], "What\xE2\x80\x94 stop it! What do you think you are doing?");
    EXPECT_EQ(repeated_strike_lines().size(), 4u);
    EXPECT_EQ(betrayal_lines().size(), 3u);
    // Json is ordered_json, so dump keeps insertion order and the style, emotion and intensity
    // keys must appear in exactly this order.
    EXPECT_EQ(first_strike_style().dump(), R"({"style":"annoyed","emotion":"fear","intensity":0.65})");
    EXPECT_EQ(repeated_strike_style().dump(), R"({"style":"annoyed","emotion":"fear","intensity":0.8})");
}

}  // namespace
}  // namespace pimlet::game
