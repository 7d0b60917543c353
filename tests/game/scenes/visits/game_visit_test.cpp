/*
 * Tests cover GameVisit and the text helpers declared beside it, using VisitRig to build a visit
 * over a MemoryStore, a test-set clock and an optional queue of random draws. The helpers are
 * checked first: text measured in UTF-16 units, cutting without splitting surrogate pairs, blank
 * detection and field_text's conversion of JSON values. The visit is then exercised in the order a
 * trip runs. At construction the recent conversation becomes the handoff block, start picks a
 * departure line, record_line, note_place, update and on_event gather state, and finish turns it
 * all into a summary plus trip and transition memories. Many cases run in sequence on one rig, so
 * later expectations depend on the state earlier ones left behind.
 */
#include "game/scenes/visits/game_visit.h"

#include <gtest/gtest.h>

#include "memory/memory_store.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// Every rig's store uses a cap of 160.
MemoryStore::Options store_options() {
    MemoryStore::Options options;
    options.cap = 160;
    return options;
}

// The hooks capture this, so a rig must not be copied or moved; the clock and the draw queue can
// be changed at any time and the visit sees the change.
struct VisitRig {
    double time = 5000;
    std::vector<double> draws;
    MemoryStore store{store_options()};
    std::unique_ptr<GameVisit> visit;

    explicit VisitRig(Json recent = Json::array(), bool with_random = true) { build(std::move(recent), with_random); }
    // build can run again on the same store, which lets a test seed memories first and then make a
    // fresh visit that reads them.
    void build(Json recent, bool with_random = true) {
        VisitHooks hooks{[this] { return time; }, nullptr, std::move(recent)};
        if (with_random) {
            // Draws are consumed front first, and an empty queue yields 0.0, so tests that set no
            // draws always pick the first option.
            hooks.random = [this] {
                if (draws.empty()) return 0.0;
                const double r = draws.front();
                draws.erase(draws.begin());
                return r;
            };
        }
        visit = std::make_unique<GameVisit>(store, std::move(hooks));
    }
    const MemoryRecord* memory(const char16_t* key) const {
        for (const MemoryRecord& record : store.records) {
            if (record.key == key) return &record;
        }
        return nullptr;
    }
    void event(const char* text) { visit->on_event(Json::parse(text)); }
    // Returns the text of the first note with this name, or "" when there is none, so an empty
    // note and a missing note look the same here.
    std::string note(const char* key) const {
        for (const auto& [name, text] : visit->notes) {
            if (name == key) return text;
        }
        return "";
    }
};

TEST(GameVisit, TextMeasures) {
    // The units are UTF-16 code units: a, é and the em dash count one each and the dog emoji
    // counts two, giving 5.
    EXPECT_EQ(text_units("a\xC3\xA9\xE2\x80\x94\xF0\x9F\x90\xB6"), 5u);
    // With a limit of 3 the emoji, which would need units 3 and 4, is dropped whole rather than
    // split.
    EXPECT_EQ(cut_to_units("ab\xF0\x9F\x90\xB6", 3), "ab");
    EXPECT_EQ(cut_to_units("ab\xF0\x9F\x90\xB6", 4), "ab\xF0\x9F\x90\xB6");
    // No-break space and ideographic space count as blank, not only ASCII whitespace.
    EXPECT_TRUE(is_blank(" \t\xC2\xA0\xE3\x80\x80"));
    EXPECT_FALSE(is_blank(" x "));
    struct Case {
        Json value;
        const char* text;
    };
    // Falsy values such as null, false and 0 give "", and each of '<', '>' and newline becomes a
    // space, so "a<b>\nc" gives "a b  c". Arrays join with commas, an object gives "[object
    // Object]", and the 80-character string comes back shortened.
    const Case cases[] = {{nullptr, ""}, {false, ""}, {0, ""}, {"", ""}, {"a<b>\nc", "a b  c"}, {2.5, "2.5"},
                          {true, "true"}, {Json::array({1, 2}), "1,2"}, {Json::object(), "[object Object]"},
                          {std::string(80, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}};
    for (const Case& c : cases) EXPECT_EQ(field_text(&c.value), c.text) << c.value.dump();
    EXPECT_EQ(field_text(nullptr), "");
}

TEST(GameVisit, HandoffBlock) {
    Json twelve = Json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back({{"role", "human"}, {"text", "line " + std::to_string(i)}});
    VisitRig rig(twelve);
    ASSERT_EQ(rig.visit->shared_conversation.size(), 8u);
    EXPECT_EQ(rig.visit->shared_conversation.front().at("text"), "line 4");

    // Each entry is written as one line of compact JSON, with the unknown "extra" key dropped and
    // the quote, backslash, tab and control-character escapes kept; entries with a numeric text or
    // an odd role stay as given.
    VisitRig golden(Json::parse(R"([{"role":"human","text":"say \"hi\" \\ now\t\u0001","extra":1},{"text":7},{"role":"dog"}])"));
    EXPECT_EQ(golden.visit->handoff_block,
              "RECENT SHARED CONVERSATION (before this handoff)\n"
              "{\"role\":\"human\",\"text\":\"say \\\"hi\\\" \\\\ now\\t\\u0001\"}\n"
              "{\"text\":7}\n"
              "{\"role\":\"dog\"}\n");

    // A recent value that is an object rather than an array gives no conversation and an empty
    // block.
    VisitRig object(Json::parse(R"({"role":"human","text":"hi"})"));
    EXPECT_TRUE(object.visit->shared_conversation.empty());
    EXPECT_EQ(object.visit->handoff_block, "");
}

TEST(GameVisit, RecordedLines) {
    VisitRig rig;
    // A second human line with key u1 removes the earlier u1 line and is appended at the end. A
    // blank line is ignored and leaves the keyed line in place, and an empty key never replaces
    // anything, so three lines remain.
    rig.visit->start(Json::object());
    rig.visit->record_line("human", "go lef", "u1");
    rig.visit->record_line("dog", "Fine.");
    rig.visit->record_line("human", "go left", "u1");
    rig.visit->record_line("human", "  \t", "u1");
    rig.visit->record_line("human", "x", "");
    ASSERT_EQ(rig.visit->shared_conversation.size(), 3u);
    EXPECT_EQ(rig.visit->shared_conversation[0].dump(), R"({"role":"dog","text":"Fine."})");
    EXPECT_EQ(rig.visit->shared_conversation[1].dump(), R"({"role":"human","text":"go left","key":"u1"})");
    EXPECT_TRUE(rig.visit->human_spoke);
    // Lines are cut to 600 characters and the list keeps its last eight entries.
    rig.visit->record_line("dog", std::string(700, 'a'));
    EXPECT_EQ(rig.visit->shared_conversation.back().at("text").get<std::string>().size(), 600u);
    for (int i = 0; i < 10; ++i) rig.visit->record_line("dog", "bark " + std::to_string(i));
    EXPECT_EQ(rig.visit->shared_conversation.size(), 8u);

    // The departure line heard is remembered each time it is recorded.
    const std::string line = *rig.visit->departure_line;
    rig.visit->record_line("dog", line);
    ASSERT_NE(rig.memory(u"world:game:departure-voice"), nullptr);
    EXPECT_EQ(rig.memory(u"world:game:departure-voice")->text,
              u"When leaving his jar, Pimlet said: " + js_text::to_utf16(line));
    // With the store cleared, recording the line again writes the memory again.
    rig.store.records.clear();
    rig.visit->record_line("dog", line);
    EXPECT_NE(rig.memory(u"world:game:departure-voice"), nullptr);
    EXPECT_TRUE(rig.visit->departure_heard);
}

TEST(GameVisit, DepartureByDangerAndHistory) {
    struct Case {
        const char* actor;
        bool danger;
    };
    // Danger needs a live actor with a hostile relation or isHostile flag within 1050 units, where
    // the distance may be a numeric string; a missing distance, zero health, isAlive false,
    // another kind, a friendly relation or a non-object entry all give a plain departure.
    const Case cases[] = {
        {R"({"kind":"actor","relation":"hostile","distance":1050})", true},
        {R"({"kind":"actor","isHostile":true,"distance":"300","health":0.2})", true},
        {R"({"kind":"actor","relation":"hostile","distance":1051})", false},
        {R"({"kind":"actor","relation":"hostile"})", false},
        {R"({"kind":"actor","relation":"hostile","distance":10,"health":0})", false},
        {R"({"kind":"actor","relation":"hostile","distance":10,"isAlive":false})", false},
        {R"({"kind":"corpse","relation":"hostile","distance":10})", false},
        {R"({"kind":"actor","relation":"friendly","distance":10})", false},
        {R"("actor")", false},
    };
    for (const Case& c : cases) {
        VisitRig rig;
        const Json snapshot = {{"actors", {{"nearby", Json::array({Json::parse(c.actor)})}}}};
        const auto departure = rig.visit->start(snapshot);
        ASSERT_TRUE(departure);
        EXPECT_EQ(departure->kind, c.danger ? "jar_departure_danger" : "jar_departure") << c.actor;
        EXPECT_EQ(departure->mood, c.danger ? "angry" : "happy");
        // A second start returns nothing, so the departure happens once per visit.
        EXPECT_FALSE(rig.visit->start(snapshot)) << "a departure once";
    }

    // A line the human heard last time is left out; a return trip uses the return pool.
    VisitRig again;
    // The store is seeded before build so the new visit can see last time's heard line and an
    // earlier trip; a draw of 0.99 then picks the return-pool line expected below.
    again.store.remember_observation(u"When leaving his jar, Pimlet said: No glass again. Give me a moment. That's rather wonderful.",
                                     u"game:departure-voice");
    again.store.remember_observation(u"trip", u"game:trip");
    again.build(Json::array());
    again.draws = {0.99};
    const auto departure = again.visit->start(Json::object());
    ASSERT_TRUE(departure);
    EXPECT_EQ(departure->line, "The Cinderlane! One moment behind glass, then THIS? Give me a moment!");
    EXPECT_NE(again.memory(u"world:game:transition"), nullptr);

    VisitRig stray;
    // A draw of exactly 1.0 still yields a line rather than reaching past the pool.
    stray.draws = {1.0};
    EXPECT_EQ(stray.visit->start(Json::object())->line,
              "Wait\xE2\x80\x94my jar! Where did the glass go? You pulled me into a whole world!");
}

TEST(GameVisit, PlacesAndArrival) {
    VisitRig rig;
    EXPECT_EQ(rig.visit->arrival_section(), "");
    // Updates before start add no places.
    rig.visit->update(Json::parse(R"({"scene":{"location":"Nowhere"}})"));
    EXPECT_TRUE(rig.visit->place_names.empty());
    // A blank location is kept raw as the location but not added as a place.
    rig.visit->start(Json::parse(R"({"scene":{"location":"  "}})"));
    EXPECT_EQ(rig.visit->location, "  ");
    EXPECT_TRUE(rig.visit->place_names.empty());
    // Only the three latest names are expected to remain, trimmed and cut to 24 characters, as "A
    // very long place name t" shows.
    for (const char* place : {" The  Cinderlane ", "Ash\t\tHollow", "ash hollow", "Mill", "Weir",
                              "A very long place name that goes on"}) {
        const Json value = place;
        rig.visit->note_place(&value);
    }
    EXPECT_EQ(rig.visit->place_names, (std::vector<std::string>{"Mill", "Weir", "A very long place name t"}));
    // A non-string value is ignored.
    const Json number = 5;
    rig.visit->note_place(&number);
    EXPECT_EQ(rig.visit->place_names.size(), 3u);

    // The arrival text moves through stages: fresh arrival, already answered, departure heard,
    // then new text once more than 120000 ms pass, then other text after the human speaks.
    std::string section = rig.visit->arrival_section();
    EXPECT_EQ(section, std::string("ARRIVAL THIS VISIT\n") + catalog_text(69) + "\n");
    rig.visit->answered = true;
    EXPECT_EQ(rig.visit->arrival_section(), "ARRIVAL THIS VISIT\nAlready answered the human. Continue that conversation.\n");
    rig.visit->record_line("dog", *rig.visit->departure_line);
    EXPECT_EQ(rig.visit->arrival_section(), "ARRIVAL THIS VISIT\nThe surprise is settling. The human already heard: " +
                                                quote_json_text(*rig.visit->departure_line) + "\n");
    rig.time += 120001;
    EXPECT_EQ(rig.visit->arrival_section(), catalog_text(68));
    rig.visit->record_line("human", "hello");
    EXPECT_EQ(rig.visit->arrival_section(), catalog_text(134));

    struct Strain {
        const char* snapshot;
        bool strained;
    };
    // The cases run on one rig, so strained is recomputed on every update, not latched: companion
    // health 0.3 or death, or player health "0.1", strain the visit, while a null companion health
    // with player health 0.31 does not.
    for (const Strain& s : {Strain{R"({"companion":{"health":0.3}})", true}, Strain{R"({"companion":{"isAlive":false}})", true},
                            Strain{R"({"companion":{"health":0.9},"player":{"health":"0.1"}})", true},
                            Strain{R"({"companion":{"health":null},"player":{"health":0.31}})", false},
                            Strain{R"({"player":[0.1]})", false}}) {
        rig.visit->update(Json::parse(s.snapshot));
        EXPECT_EQ(rig.visit->strained, s.strained) << s.snapshot;
    }
}

TEST(GameVisit, EventsMakeNotes) {
    VisitRig rig;
    // Events before start leave no notes.
    rig.event(R"({"type":"gate_opened"})");
    EXPECT_TRUE(rig.visit->notes.empty()) << "nothing before start";
    rig.visit->start(Json::object());

    struct Case {
        const char* event;
        const char* key;
        const char* text;  // "" : the note is absent
    };
    // The cases run on one visit in order. Plates 3 of 3.0 solve the puzzle and clear the progress
    // note, and later plate events with odd progress values leave the solved note as it was. A
    // reset clears the solved note and writes the reset text. Loot names come only from objects
    // with non-blank names, naming two and adding "and more"; markup turns into spaces. A
    // non-sacrificial strike, a death from another source or a numeric type leaves no betrayal
    // note.
    const Case cases[] = {
        {R"({"type":"warden_plate_pressed","progress":2,"total":3})", "puzzle", "They pressed 2 of 3 Warden plates."},
        {R"({"type":"warden_plate_pressed","progress":3,"total":3.0})", "puzzle_solved", "They completed 3 of 3 Warden plates."},
        {R"({"type":"warden_plate_pressed","progress":3,"total":3})", "puzzle", ""},
        {R"({"type":"warden_plate_pressed","progress":5,"total":101})", "puzzle_solved", "They completed 3 of 3 Warden plates."},
        {R"({"type":"warden_plate_pressed","progress":0,"total":3})", "puzzle_solved", "They completed 3 of 3 Warden plates."},
        {R"({"type":"warden_plate_pressed","progress":2.5,"total":3})", "puzzle_solved", "They completed 3 of 3 Warden plates."},
        {R"({"type":"warden_plate_pressed","progress":"2","total":3})", "puzzle_solved", "They completed 3 of 3 Warden plates."},
        {R"({"type":"warden_reset"})", "puzzle_solved", ""},
        {R"({"type":"warden_reset"})", "puzzle", "The Warden plates reset; the sequence was unfinished."},
        {R"({"type":"player_took_items","items":[{"name":"Coin"},{"name":" "},"Gem",{"name":"Ring"},{"name":"Key"}]})",
         "loot", "The human collected Coin and Ring and more."},
        {R"({"type":"player_took_item","item":{"name":"Coin<b>"}})", "loot", "The human collected Coin b ."},
        {R"({"type":"player_took_items","items":[]})", "loot", "The human acquired items."},
        {R"({"type":"companion_hit"})", "fight", "Pimlet was hurt by an enemy on the road."},
        {R"({"type":"companion_revived"})", "revived", "The human helped Pimlet back onto his feet."},
        {R"({"type":"companion_struck_by_player"})", "betrayal", ""},
        {R"({"type":"companion_died","source":"wolf"})", "betrayal", ""},
        {R"({"type":7})", "betrayal", ""},
    };
    for (const Case& c : cases) {
        rig.event(c.event);
        EXPECT_EQ(rig.note(c.key), c.text) << c.event;
    }
    EXPECT_FALSE(rig.visit->betrayed);

    // A sacrificial strike writes the betrayal note but is not fatal.
    rig.event(R"({"type":"companion_struck_by_player","sacrificial":true})");
    EXPECT_EQ(rig.note("betrayal"), "The human attacked Pimlet with a weapon; he felt hurt and betrayed.");
    EXPECT_FALSE(rig.visit->fatal);
    // A death from the player sets fatal even though the event says fatal is false, and it
    // replaces the betrayal note.
    rig.event(R"({"type":"companion_died","source":"player","fatal":false})");
    EXPECT_TRUE(rig.visit->fatal);
    EXPECT_EQ(rig.note("betrayal"), "The human killed Pimlet to open the sacrifice door.");
    rig.event(R"({"type":"sacrifice_gate_opened"})");
    EXPECT_EQ(rig.visit->trophy, "cinderlane-selfie");
    rig.event(R"({"type":"gate_opened"})");
    EXPECT_EQ(rig.note("gate"), "A gate opened during their journey.");
    rig.event(R"({"type":"place_visited","place":"Old Mill"})");
    EXPECT_EQ(rig.visit->place_names.back(), "Old Mill");
}

TEST(GameVisit, BossRecord) {
    VisitRig rig;
    rig.visit->start(Json::object());
    struct Case {
        const char* event;
        const char* text;  // the record after the event; "" none
    };
    // An empty id or a blank name is ignored. A string kind is added after the name while a
    // numeric one is left out, and a new boss replaces a record with no victory. Once a victory is
    // recorded, a later encounter leaves it in place.
    const Case cases[] = {
        {R"({"type":"boss_encountered","boss":{"id":"","name":"Ash"}})", ""},
        {R"({"type":"boss_encountered","boss":{"id":"b1","name":"  "}})", ""},
        {R"({"type":"combat_started","boss":{"id":"b1","name":"Ash Wyrm","kind":"dragon"}})",
         "They faced Ash Wyrm, a dragon; no victory witnessed."},
        {R"({"type":"boss_encountered","boss":{"id":"b2","name":"Grim","kind":5}})", "They faced Grim; no victory witnessed."},
        {R"({"type":"combat_victory","boss":{"id":"b2","name":"Grim"}})", "They defeated Grim."},
        {R"({"type":"boss_encountered","boss":{"id":"b3","name":"Other"}})", "They defeated Grim."},
    };
    for (const Case& c : cases) {
        rig.event(c.event);
        EXPECT_EQ(rig.visit->boss ? rig.visit->boss->text : "", c.text) << c.event;
    }
    // The victory also writes a fight note.
    EXPECT_EQ(rig.note("fight"), "They witnessed a combat victory.");
}

TEST(GameVisit, Summary) {
    // A visit that never started yields no summary and writes no memory.
    VisitRig never;
    EXPECT_FALSE(never.visit->finish(false));
    EXPECT_TRUE(never.store.records.empty());

    VisitRig rig(Json::parse(R"([{"role":"human","text":"let's go"}])"));
    rig.visit->start(Json::object());
    rig.event(R"({"type":"player_took_item","item":{"name":"Coin"}})");
    rig.event(R"({"type":"companion_hit"})");
    auto summary = rig.visit->finish(true);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->at("reason"), "fight");
    // With a fight and loot, the summary asks for two return turns in the quiet style with no
    // mood, stamps the current clock as "at", and carries the one recent line as dialogue.
    EXPECT_EQ(summary->at("returnTurns"), 2);
    EXPECT_EQ(summary->at("style"), "quiet");
    EXPECT_FALSE(summary->contains("mood"));
    EXPECT_FALSE(summary->contains("trophy"));
    EXPECT_EQ(summary->at("quiet"), true);
    EXPECT_EQ(summary->at("at"), 5000.0);
    EXPECT_EQ(summary->at("dialogue").size(), 1u);
    EXPECT_EQ(summary->at("context"), std::string(catalog_text(61)) + catalog_text(55) + "\n");
    EXPECT_EQ(summary->at("prompt"), std::string(catalog_text(76)) + catalog_text(55) + catalog_text(77) +
                                         catalog_text(78) + " No invented adventure, victory or new body action: ACT:N:-.");
    ASSERT_NE(rig.memory(u"world:game:trip"), nullptr);
    EXPECT_EQ(rig.memory(u"world:game:trip")->text,
              u"Pimlet and the human visited The Cinderlane. Pimlet was hurt by an enemy on the road. "
              u"The human collected Coin. They returned to his jar.");
    EXPECT_EQ(rig.memory(u"world:game:transition")->text, catalog_wtext(71));
    // A second finish yields nothing.
    EXPECT_FALSE(rig.visit->finish(false)) << "finished once";

    // A boss hides the fight note; the story keeps within 280 units.
    VisitRig boss;
    // The expected story carries the place, the boss and the gate but neither the fight note nor
    // the long loot name.
    boss.visit->start(Json::parse(R"({"scene":{"location":"Ash Hollow"}})"));
    boss.event(R"({"type":"combat_victory","boss":{"id":"b","name":"Grim"}})");
    boss.event((std::string(R"({"type":"player_took_item","item":{"name":")") + std::string(60, 'x') + R"("}})").c_str());
    boss.event(R"({"type":"gate_opened"})");
    boss.visit->finish(false);
    const std::u16string story = boss.memory(u"world:game:trip")->text;
    EXPECT_EQ(story, u"Pimlet and the human visited The Cinderlane; places: Ash Hollow. They defeated Grim. "
                     u"A gate opened during their journey. They returned to his jar.");
    EXPECT_LE(story.size(), 280u);

    struct Trip {
        double length_ms;
        const char* word;
    };
    // A trip shorter than 20000 ms is brief, while 20000 ms or more with nothing noted is
    // peaceful.
    for (const Trip& trip : {Trip{19999, "brief"}, Trip{20000, "peaceful"}}) {
        VisitRig quiet;
        quiet.visit->start(Json::object());
        quiet.time += trip.length_ms;
        EXPECT_EQ(quiet.visit->finish(false)->at("reason"), trip.word);
    }
}

TEST(GameVisit, BetrayalSummary) {
    struct Case {
        bool fatal;
        bool with_random;
        double draw;
        bool annoyed;
    };
    // Each case is a fatal death or a sacrificial strike paired with a draw. A draw of 0.59 makes
    // the summary annoyed with a mood, 0.6 makes it quiet, and with no random hook it is annoyed.
    // Fatal betrayal asks for three return turns and a strike asks for two.
    for (const Case& c : {Case{true, true, 0.59, true}, Case{false, true, 0.6, false}, Case{false, false, 0, true}}) {
        VisitRig rig(Json::array(), c.with_random);
        rig.visit->start(Json::object());
        rig.event(R"({"type":"gate_opened"})");
        rig.event(c.fatal ? R"({"type":"companion_died","source":"player"})"
                          : R"({"type":"companion_struck_by_player","sacrificial":true})");
        rig.draws = {c.draw};
        const auto summary = rig.visit->finish(false);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->at("reason"), "betrayal");
        EXPECT_EQ(summary->at("returnTurns"), c.fatal ? 3 : 2);
        EXPECT_EQ(summary->contains("mood"), c.annoyed);
        EXPECT_EQ(summary->at("style"), c.annoyed ? "annoyed" : "quiet");
        // The context pairs one catalog line chosen by fatal with one chosen by annoyed.
        const std::string mood = std::string(catalog_text(c.fatal ? 72 : 73)) + " " + catalog_text(c.annoyed ? 74 : 75);
        EXPECT_EQ(summary->at("context"), std::string(catalog_text(79)) + mood + "\n");
    }
    VisitRig strained;
    strained.visit->start(Json::object());
    strained.event(R"({"type":"gate_opened"})");
    // Player health 0.2 makes the reason "strained" even though a gate note exists.
    strained.visit->update(Json::parse(R"({"player":{"health":0.2}})"));
    EXPECT_EQ(strained.visit->finish(false)->at("reason"), "strained");
}

}  // namespace
}  // namespace pimlet::game
