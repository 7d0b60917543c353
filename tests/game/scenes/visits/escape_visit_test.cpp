/*
 * Tests drive EscapeVisit through EscapeRig, which supplies a fixed clock, a draw value the test
 * can change, a preset recent dialogue and a real MemoryStore whose records are then searched by
 * key. Each test calls start, may feed office snapshots through update, then calls finish and
 * checks the returned summary and the memories written. Together the tests pin down three things:
 * finish does nothing before start and start acts only once, how the office result maps to mood,
 * style and reason, and how the draw picks a line from the caught pool.
 */
#include "game/scenes/visits/escape_visit.h"

#include <gtest/gtest.h>

#include "memory/memory_store.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// time and next_draw are read through lambdas that capture this, so a test can change them after
// construction and the visit sees the new values; for the same reason a rig must stay where it was
// built, since a copy's hooks would still read the original.
struct EscapeRig {
    double time = 1000;
    double next_draw = 0;
    MemoryStore store{MemoryStore::Options{}};
    // The second recent line has a numeric text, which the first test expects to come through as
    // an empty string.
    EscapeVisit visit{store, VisitHooks{[this] { return time; }, [this] { return next_draw; },
                                        Json::parse(R"([{"role":"human","text":"off you go"},{"text":5}])")}};

    // Wraps the given JSON fragment as the value of "office", so callers pass only the inner
    // object or value.
    void see(const char* office) { visit.update(Json::parse(std::string(R"({"office":)") + office + "}")); }
    // Returns the first record with this exact key, or nullptr when none exists.
    const MemoryRecord* memory(const char16_t* key) const {
        for (const MemoryRecord& record : store.records) {
            if (record.key == key) return &record;
        }
        return nullptr;
    }
};

TEST(EscapeVisit, StartsOnceAndWritesItsTransition) {
    EscapeRig rig;
    rig.see(R"({"result":"escaped"})");
    // Finish before start must return nothing and must leave the store untouched.
    EXPECT_FALSE(rig.visit.finish(false)) << "nothing before start";
    EXPECT_TRUE(rig.store.records.empty());
    // Start itself returns a falsy value here, yet it still takes the office result from the
    // snapshot and writes the transition memory.
    EXPECT_FALSE(rig.visit.start(Json::parse(R"({"office":{"result":"caught"}})")));
    EXPECT_EQ(rig.visit.office_result, "caught");
    ASSERT_NE(rig.memory(u"world:game:transition"), nullptr);
    // After clearing the store, a second start must write nothing again, which shows start runs
    // its work once.
    rig.store.records.clear();
    rig.visit.start(Json::object());
    EXPECT_TRUE(rig.store.records.empty());
    EXPECT_EQ(rig.visit.arrival_section(), "");
    // The human line is kept as given, while the numeric text is expected as "".
    EXPECT_EQ(rig.visit.before_game_dialogue.dump(), R"([{"role":"human","text":"off you go"},{"text":""}])");
}

TEST(EscapeVisit, OutcomesAndSummaries) {
    // offices are applied in order, so the last update decides the result; a null sentence means
    // the expected sentence comes from the catalog instead of a literal.
    struct Case {
        std::vector<const char*> offices;
        double draw;
        const char* sentence;
        const char* mood;
        const char* style;
        const char* reason;
    };
    // A result of 0, 3 or a bare string instead of an object all read as an unfinished escape; the
    // last row expects the abandoned outcome even though its final update says abandoned is false.
    const Case cases[] = {
        {{R"({"result":"escaped"})"}, 0, "The human guided him safely to the service lift.", "happy", "playful", "tallyhall"},
        {{R"({"result":"caught"})"}, 0, "Animal Control robots caught him during the game.", "sad", "playful", "tallyhall"},
        {{R"({"result":"timeout"})"}, 0, "The office went into lockdown before he escaped.", "sad", "quiet", "tallyhall"},
        {{R"({"result":"caught"})", R"({"result":""})"}, 0, "They left before the escape was finished.", "happy",
         "playful", "tallyhall"},
        {{R"({"result":0})"}, 0, "They left before the escape was finished.", "happy", "playful", "tallyhall"},
        {{R"({"result":3})"}, 0, "They left before the escape was finished.", "happy", "playful", "tallyhall"},
        {{R"("office")"}, 0, "They left before the escape was finished.", "happy", "playful", "tallyhall"},
        {{R"({"result":"caught","abandoned":true})", R"({"result":"caught","abandoned":false})"}, 0, nullptr, "angry",
         "annoyed", "tallyhall_abandoned"},
    };
    for (const Case& c : cases) {
        EscapeRig rig;
        rig.visit.start(Json::object());
        for (const char* office : c.offices) rig.see(office);
        rig.next_draw = c.draw;
        const auto summary = rig.visit.finish(true);
        ASSERT_TRUE(summary);
        const std::string sentence = c.sentence != nullptr ? c.sentence : catalog_text(81);
        EXPECT_EQ(summary->at("mood"), c.mood) << c.offices.back();
        EXPECT_EQ(summary->at("style"), c.style) << c.offices.back();
        EXPECT_EQ(summary->at("reason"), c.reason);
        EXPECT_EQ(summary->at("prompt"), catalog_text(89));
        // Escape summaries never carry returnTurns, unlike the game visit's summaries.
        EXPECT_FALSE(summary->contains("returnTurns"));
        const std::string context = summary->at("context");
        EXPECT_TRUE(context.starts_with("RETURN FROM TALLYHALL\nBack in the jar after the office escape game. " +
                                        sentence + "\n"))
            << context;
        EXPECT_EQ(rig.memory(u"world:game:trip")->text,
                  js_text::to_utf16(std::string(catalog_text(83)) + sentence + " He returned to his jar."));
        // Only the abandoned outcome gets a second context line after the sentence, so its full
        // context is checked exactly.
        if (std::string(c.reason) == "tallyhall_abandoned") {
            EXPECT_EQ(context, "RETURN FROM TALLYHALL\nBack in the jar after the office escape game. " + sentence +
                                   "\n" + catalog_text(90) + "\n");
        }
    }
    // A numeric result is still reported unchanged as the outcome even though its sentence treats
    // the escape as unfinished.
    EscapeRig numeric;
    numeric.visit.start(Json::object());
    numeric.see(R"({"result":3})");
    EXPECT_EQ(numeric.visit.finish(false)->at("outcome"), 3);
}

// Five lines are chosen by fifths of the draw: index i covers draws from 0.2*i up to just under
// 0.2*(i+1), so for example 0.6 and 0.799 both pick index 3; each pick must sit between two fixed
// catalog texts in the context.
TEST(EscapeVisit, CaughtPoolByDraw) {
    const std::vector<std::string> pool{catalog_text(64), catalog_text(65), catalog_text(66), catalog_text(67),
                                        "Mandatory team-building is a ridiculous euphemism for the robot chase."};
    for (std::size_t i = 0; i < pool.size(); ++i) {
        for (const double offset : {0.0, 0.199}) {
            EscapeRig rig;
            rig.visit.start(Json::parse(R"({"office":{"result":"caught"}})"));
            rig.next_draw = 0.2 * static_cast<double>(i) + offset;
            const std::string context = rig.visit.finish(false)->at("context");
            EXPECT_NE(context.find(std::string(catalog_text(85)) + pool[i] + catalog_text(86)), std::string::npos) << i;
        }
    }
}

}  // namespace
}  // namespace pimlet::game
