/*
 * Tests the canned reaction-line pools of GameReactions and how pick_line chooses and fills a
 * line. LineRig builds the engine with two callables and scripts the second one's draws from a
 * queue. The first pick for a kind comes from a draw, and later picks walk the pool in order. The
 * tests check pool sizes and placeholders, that walk, how names are cleaned and cut, lines that
 * replace the pool line, and the error for kinds without a pool.
 */
#include <deque>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/scenes/reactions/game_reactions.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using game::Json;

// The first callable always returns 0. The second returns the queued draws in order, and 0 once
// the queue is empty, so a test can see how many draws were used.
struct LineRig {
    std::deque<double> draws;
    GameReactions engine{[] { return 0.0; },
                         [this] {
                             if (draws.empty()) return 0.0;
                             const double r = draws.front();
                             draws.pop_front();
                             return r;
                         }};
    // Parses the record text and asks for a line of the given kind.
    std::string line(const char* kind, const char* record = "{}") { return engine.pick_line(kind, Json::parse(record)); }
};

// There are 38 pools holding 245 lines. Every line is non-empty and distinct within its pool. The
// only placeholder is {name}, except that puzzle_progress may also use {progress} and {total}.
TEST(ReactionLines, PoolsHaveTheirSizesAndOnlyKnownPlaceholders) {
    const auto& pools = GameReactions::reaction_lines();
    const std::map<std::string, std::size_t> sizes{
        {"charms_sanctum", 1}, {"bell", 8},  {"arrival", 4},       {"pickup", 16},       {"pickup_food", 16},
        {"pickup_potion", 16}, {"pickup_haul", 16}, {"pet_armed", 4}, {"rummage", 12},    {"ate", 3},
        {"trap_near", 10},     {"trap", 10}, {"ambush", 9},        {"darkness", 5},      {"light_returned", 4},
        {"puzzle_progress", 2}, {"puzzle_reset", 4}, {"gate_open", 5}, {"pet", 4},        {"pet_after_danger", 3},
        {"revived", 3},        {"recovered", 2}, {"player_recovered", 2}, {"reunion", 3}, {"player_struck_dog", 3},
        {"enemy_near", 11},    {"enemy_powerful", 8}, {"combat_start", 9}, {"player_hurt", 3},
        {"player_critical", 4}, {"player_after_battle", 5}, {"companion_hurt", 4}, {"enemy_wounded", 5},
        {"enemy_down", 10},    {"victory", 12}, {"hunt", 3},        {"innocent_killed", 3}, {"provoked_fight", 3},
    };
    ASSERT_EQ(pools.size(), 38u);
    std::size_t total = 0;
    // The pattern matches any brace group, so a misspelled placeholder is caught as unknown.
    const std::regex placeholder(R"(\{[^}]*\})");
    for (const auto& [kind, lines] : pools) {
        ASSERT_TRUE(sizes.contains(kind)) << kind;
        EXPECT_EQ(lines.size(), sizes.at(kind)) << kind;
        total += lines.size();
        std::set<std::string> distinct(lines.begin(), lines.end());
        EXPECT_EQ(distinct.size(), lines.size()) << kind << " repeats a line";
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.empty()) << kind;
            for (std::sregex_iterator it(line.begin(), line.end(), placeholder), end; it != end; ++it) {
                const std::string found = it->str();
                const bool known = found == "{name}" || (kind == "puzzle_progress" && (found == "{progress}" || found == "{total}"));
                EXPECT_TRUE(known) << kind << ": " << line;
            }
        }
    }
    EXPECT_EQ(total, 245u);
    // The first enemy_powerful line must equal catalog_text(42).
    EXPECT_EQ(pools.at("enemy_powerful").front(), catalog_text(42));

    // The kinds without a pool are exactly those handed on without a canned line.
    std::set<std::string> unpooled;
    // Kinds in the priority table with no pool are collected and must be exactly these seven.
    for (const auto& [kind, priority] : GameReactions::priority_table()) {
        if (!pools.contains(kind)) unpooled.insert(kind);
    }
    EXPECT_EQ(unpooled, (std::set<std::string>{"blood_trail", "charms_restored", "jar_departure", "jar_departure_danger",
                                               "wyrm_approach", "crypt_entry", "deep_entry"}));
}

// With a draw of 0.99 on the two-line "recovered" pool, 0.99 × 2 floors to index 1. The next picks
// go to 0, then wrap back to 1, using only the one draw.
TEST(ReactionLines, FirstPickIsRandomThenThePoolIsWalkedInOrder) {
    LineRig rig;
    rig.draws = {0.99};
    const auto& recovered = GameReactions::reaction_lines().at("recovered");
    EXPECT_EQ(rig.line("recovered"), recovered[1]);
    EXPECT_EQ(rig.line("recovered"), recovered[0]);
    EXPECT_EQ(rig.line("recovered"), recovered[1]);
    EXPECT_TRUE(rig.draws.empty());

    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.line("charms_sanctum"), GameReactions::reaction_lines().at("charms_sanctum")[0]);

    // Each kind keeps its own place; a fresh engine starts at random again.
    rig.draws = {0.5};
    const auto& bell = GameReactions::reaction_lines().at("bell");
    EXPECT_EQ(rig.line("bell"), bell[4]);
    EXPECT_EQ(rig.line("bell"), bell[5]);
    EXPECT_EQ(*rig.engine.line_index.find(Json("bell")), 5u);

    // A random source outside [0, 1) must not read outside the pool.
    for (const double bad : {1.0, 7.5, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
        LineRig strayed;
        strayed.draws = {bad};
        EXPECT_EQ(strayed.line("bell"), bell[0]) << bad;
    }
}

TEST(ReactionLines, NamesAreCleanedAndCut) {
    // "pickup" line 2 (index 1) is "I noticed {name}. You may pretend you did first."
    const std::string sixty(60, 'a');
    struct Case {
        Json record;
        std::string name;
    };
    // Missing, null, false, 0 and empty names become "It". Other numbers and true are printed as
    // text. Newline, carriage return, < and > each become a space. Names are cut to 60 characters.
    // A cut through the 4-byte emoji after 59 'a's leaves U+FFFD in its place. A name spelled
    // "{name}" is inserted as it is, not filled in again.
    const Case cases[] = {
        {Json::object(), "It"},
        {Json{{"name", nullptr}}, "It"},
        {Json{{"name", false}}, "It"},
        {Json{{"name", 0}}, "It"},
        {Json{{"name", ""}}, "It"},
        {Json{{"name", 7}}, "7"},
        {Json{{"name", true}}, "true"},
        {Json{{"name", "Big\nRat<b>"}}, "Big Rat b "},
        {Json{{"name", "Rat\r\n"}}, "Rat  "},
        {Json{{"name", sixty + "b"}}, sixty},
        {Json{{"name", sixty}}, sixty},
        // A cut through a surrogate pair leaves a replacement character.
        {Json{{"name", std::string(59, 'a') + "\xF0\x9F\x90\xB6"}}, std::string(59, 'a') + "\xEF\xBF\xBD"},
        {Json{{"name", "{name}"}}, "{name}"},
    };
    for (const Case& c : cases) {
        LineRig rig;
        // 1/16 of the 16-line pickup pool is index 1.
        rig.draws = {1.0 / 16};
        EXPECT_EQ(rig.engine.pick_line("pickup", c.record), "I noticed " + c.name + ". You may pretend you did first.")
            << c.record.dump();
    }
}

TEST(ReactionLines, FixedLinesReplaceThePoolLine) {
    struct Case {
        const char* kind;
        const char* record;
        double draw;
        const char* line;
    };
    // When progress equals total (5 and 5.0 count as equal, as do two missing values), the
    // whole-sequence line replaces the drawn line. Otherwise {progress} and {total} are filled as
    // text: a string "5" prints as 5, a missing total as "undefined", and null as "null". For
    // innocent_killed, only a boolean true playerStartedFight gives the "We started that" line.
    const Case cases[] = {
        {"puzzle_progress", R"({"progress":3,"total":5})", 0, "3 of 5. Keep going."},
        {"puzzle_progress", R"({"progress":5,"total":5})", 0, "That's the sequence. Nicely done."},
        {"puzzle_progress", R"({"progress":5,"total":5.0})", 0, "That's the sequence. Nicely done."},
        {"puzzle_progress", R"({})", 0, "That's the sequence. Nicely done."},
        {"puzzle_progress", R"({"progress":"5","total":5})", 0, "5 of 5. Keep going."},
        {"puzzle_progress", R"({"progress":2})", 0, "2 of undefined. Keep going."},
        {"puzzle_progress", R"({"progress":null,"total":4})", 0, "null of 4. Keep going."},
        {"innocent_killed", R"({"playerStartedFight":true})", 0, "We started that. I won't call it a victory."},
        {"innocent_killed", R"({"playerStartedFight":"true"})", 0, "That one wasn't fighting us."},
        {"innocent_killed", R"({"playerStartedFight":1})", 0.5, "A death. I won't call it a victory."},
        {"enemy_wounded", R"({"name":"Wolf"})", 0.5, "One last push. Put Wolf down!"},
    };
    for (const Case& c : cases) {
        LineRig rig;
        rig.draws = {c.draw};
        EXPECT_EQ(rig.line(c.kind, c.record), c.line) << c.kind << " " << c.record;
    }

    // The index moves on even when a fixed line was spoken.
    LineRig rig;
    rig.draws = {0};
    EXPECT_EQ(rig.line("puzzle_progress", R"({"progress":5,"total":5})"), "That's the sequence. Nicely done.");
    EXPECT_EQ(rig.line("puzzle_progress", R"({"progress":4,"total":5})"), "That one worked. What's next?");
}

// A kind with no pool, including an empty kind, throws runtime_error "no reaction lines for
// <kind>". This happens before a draw is used or a line index is stored.
TEST(ReactionLines, KindWithoutPoolThrowsBeforeAnyChange) {
    LineRig rig;
    rig.draws = {0.25};
    for (const char* kind : {"blood_trail", "crypt_entry", "jar_departure", "nonsense", ""}) {
        try {
            rig.line(kind);
            ADD_FAILURE() << kind;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("no reaction lines for ") + kind);
        }
    }
    EXPECT_EQ(rig.engine.line_index.size(), 0u);
    EXPECT_EQ(rig.draws.size(), 1u);
}

}  // namespace
}  // namespace pimlet
