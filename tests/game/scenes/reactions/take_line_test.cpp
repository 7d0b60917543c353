/*
 * Drives GameReactions::take_line through ReactionRig, which gives the engine a hand-set clock and
 * queued random draws. Each case builds its own rig and seeds a world with see(). It then puts a
 * candidate in the held slot, either through offer() or a parsed game event, and moves the clock.
 * Finally it calls tick() and checks whether a line came out and how engine state changed:
 * held_candidate, speech_log, kind_times, last_line_at and strikes. The expected timings pin a
 * freshness window, per-kind spacing, a strike gap and a six-lines-a-minute cap to the
 * millisecond.
 */
#include <gtest/gtest.h>

#include "tests/game/scenes/reactions/reaction_rig.h"

namespace pimlet {
namespace {

using game::Json;
using test::ReactionRig;
using World = test::WorldSnapshotBuilder;

// The expected key lists below are not alphabetical, so comparing against them checks that Json
// keeps the fields in insertion order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// A player_hurt warning with a rat 1000 away is spoken after 3000 or 4000 ms but dropped after
// 4001. Either way tick leaves the held slot empty.
TEST(TakeLine, HeldReactionIsSpokenWhileFreshAndTrue) {
    struct Case {
        double wait_ms;
        bool spoken;
    };
    // The 4000/4001 pair brackets the freshness limit exactly.
    for (const Case& c : {Case{3000, true}, Case{4000, true}, Case{4001, false}}) {
        ReactionRig rig;
        rig.see(World().hostile("rat", "Rat", 1000));
        // offer() hands back a pointer to the held candidate; nullptr would mean the offer was
        // refused.
        ASSERT_NE(rig.engine.offer("player_hurt", nullptr), nullptr);
        rig.after(c.wait_ms);
        const Json line = rig.tick();
        EXPECT_EQ(!line.is_null(), c.spoken) << c.wait_ms;
        EXPECT_TRUE(rig.engine.held_candidate.is_null());
        if (!c.spoken) continue;
        EXPECT_EQ(keys_of(line), (std::vector<std::string>{"kind", "at", "priority", "text", "style"}));
        EXPECT_EQ(line.at("style"), "neutral");
        EXPECT_EQ(rig.engine.speech_log.size(), 1u);
        EXPECT_TRUE(rig.engine.speech_log.front().danger);
        // kind_times stamps the kind with the moment of speaking, which here is the rig's time
        // after the wait, not the offer time.
        EXPECT_EQ(*rig.engine.kind_times.find(Json("player_hurt")), rig.time);
    }
    // Nobody left to be hurt by: the warning is no longer true.
    ReactionRig gone;
    gone.see(World().hostile("rat", "Rat", 1000));
    gone.engine.offer("player_hurt", nullptr);
    // Moving the rat from 1000 to 1051 away is enough to make the warning untrue, so tick drops it
    // instead of speaking.
    gone.see(World().hostile("rat", "Rat", 1051));
    EXPECT_TRUE(gone.tick().is_null());
    EXPECT_TRUE(gone.engine.held_candidate.is_null());
}

// Spacing is counted from last_line_at. A pet offered 5000 ms after the last line waits until
// 6500, and combat_start offered at 1000 waits until 1500. player_critical at 100 goes at once,
// while a pet offered at 1000 is let go before its gap opens.
TEST(TakeLine, SpacingBetweenLines) {
    struct Case {
        const char* kind;
        double offered_after_last_ms;
        double spoken_after_last_ms;  // negative: dropped before it can be spoken
    };
    const Case cases[] = {
        {"pet", 5000, 6500},
        {"pet", 1000, -1},
        {"combat_start", 1000, 1500},
        {"player_critical", 100, 100},
    };
    for (const Case& c : cases) {
        ReactionRig rig;
        const World world = World().companion_fighting().hostile("rat", "Rat", 500);
        rig.see(world);
        // Clears any candidate raised by see() itself, such as a warning about the nearby rat, so
        // only the offered kind is in play.
        rig.engine.drop_held();
        // Pretends a line was just spoken, so every gap below is measured from this moment.
        rig.engine.last_line_at = rig.time;
        const double last = rig.time;
        rig.time = last + c.offered_after_last_ms;
        const Json rat = world.json().at("actors").at("nearby").at(0);
        ASSERT_NE(rig.engine.offer(c.kind, &rat), nullptr) << c.kind;
        Json line;
        // Polls every 100 ms for up to 10 s after the last line and stops at the first line. For
        // the first pet case the ticks run 5000, 5100, … and the first line comes at 6500.
        for (double at = rig.time; at <= last + 10000 && line.is_null(); at += 100) {
            rig.time = at;
            line = rig.tick();
            // Once the engine has let the candidate go, no later tick can speak it, so line stays
            // null.
            if (rig.engine.held_candidate.is_null()) break;
        }
        if (c.spoken_after_last_ms < 0) {
            EXPECT_TRUE(line.is_null()) << c.kind;
        } else {
            ASSERT_FALSE(line.is_null()) << c.kind;
            EXPECT_EQ(rig.time - last, c.spoken_after_last_ms) << c.kind;
        }
    }
    // Interrupting lets urgent kinds through the spacing; others keep waiting.
    ReactionRig rig;
    rig.see(World().hostile("rat", "Rat", 500));
    rig.engine.drop_held();
    rig.engine.last_line_at = rig.time - 3000;
    rig.engine.offer("player_hurt", nullptr);
    EXPECT_TRUE(rig.tick(false).is_null());
    EXPECT_EQ(rig.held(), "player_hurt");
    EXPECT_FALSE(rig.tick(true).is_null());
    EXPECT_EQ(rig.engine.last_combat_line_at, rig.time);
    rig.after(3000);
    rig.engine.offer("pet", nullptr);
    // Preempting does not help pet: 3000 ms after the urgent line it is still held.
    EXPECT_TRUE(rig.tick(true).is_null());
    EXPECT_EQ(rig.held(), "pet");
}

// Outcome candidates are checked again at speaking time against the current snapshot. Victory
// fails while a living wolf remains and enemy_down fails when none does. In an empty world,
// victory is spoken only if observedEvent is set.
TEST(TakeLine, FightOutcomesMustStillHold) {
    const Json rat_down = Json::parse(R"({"id":"rat","name":"Rat","kind":"actor","relation":"hostile","health":0,"distance":300})");
    struct Case {
        const char* kind;
        bool observed;
        World world;
        bool spoken;
    };
    const Case cases[] = {
        {"victory", false, World().actor_json(rat_down).hostile("wolf", "Wolf", 2000), false},
        {"victory", false, World().actor_json(rat_down), true},
        {"enemy_down", false, World().actor_json(rat_down), false},
        {"enemy_down", false, World().actor_json(rat_down).hostile("wolf", "Wolf", 2000), true},
        {"victory", true, World(), true},
        {"victory", false, World(), false},
        {"hunt", false, World().actor_json(rat_down), true},
    };
    for (const Case& c : cases) {
        ReactionRig rig;
        rig.see(c.world);
        rig.engine.drop_held();
        Json* candidate = rig.engine.offer(c.kind, &rat_down);
        ASSERT_NE(candidate, nullptr);
        (*candidate)["observedEvent"] = c.observed;
        EXPECT_EQ(!rig.tick().is_null(), c.spoken) << c.kind << " " << c.world.json().dump();
    }

    // A wounded enemy that healed, and a warned-of enemy that went away, are dropped.
    ReactionRig healed;
    // The fifth argument is the rat's health. Rising from 0.3 to 0.5 makes enemy_wounded untrue
    // before it can be spoken.
    healed.see(World().hostile("rat", "Rat", 500, 0.3));
    const Json rat = Json::parse(R"({"id":"rat","name":"Rat"})");
    healed.engine.drop_held();
    healed.engine.offer("enemy_wounded", &rat);
    healed.see(World().hostile("rat", "Rat", 500, 0.5));
    EXPECT_TRUE(healed.tick().is_null());
    ReactionRig left;
    // A hostile 900 away raises enemy_near from the snapshot alone. Once it is 1051 away the
    // warning is dropped.
    left.see(World().hostile("rat", "Rat", 900));
    ASSERT_EQ(left.held(), "enemy_near");
    left.see(World().hostile("rat", "Rat", 1051));
    EXPECT_TRUE(left.tick().is_null());
}

// Each event is accepted in its own place and spoken only if the later snapshot still fits. Blood
// trails need the crypt cell and a player who is not fighting, the wyrm gate needs the deep cell,
// and traps need the crypt. Neighbouring cases differ by one unit to pin each distance bound.
TEST(TakeLine, PlaceBoundEventsAreSpokenOnlyInTheirPlace) {
    struct Case {
        const char* event;
        World world;
        bool spoken;
    };
    const char* trail = R"({"type":"blood_trail_noticed","trailPosition":{"x":10,"y":0,"z":0}})";
    const char* gate = R"({"type":"wyrm_approach","gatePosition":{"x":10,"y":0,"z":0}})";
    const char* trap = R"({"type":"trap_spotted","trapId":"t1","trapPosition":{"x":10,"y":0,"z":0}})";
    const Case cases[] = {
        {trail, World().scene("crypt", "x").player_at(700, 0, 700), true},
        {trail, World().scene("crypt", "x").player_at(700, 0, 701), false},
        {trail, World().scene("deep", "x").player_at(700, 0, 0), false},
        {trail, World().scene("crypt", "x").player_at(700, 0, 0).player_fighting(), false},
        {gate, World().scene("deep", "x").player_at(699, 140, 0), true},
        {gate, World().scene("deep", "x").player_at(700, 0, 0), false},
        {gate, World().scene("deep", "x").player_at(-281, 0, 0), false},
        {gate, World().scene("deep", "x").player_at(600, 141, 0), false},
        {gate, World().scene("crypt", "x").player_at(600, 0, 0), false},
        {trap, World().scene("crypt", "x").player_at(700, 105, 420), true},
        {trap, World().scene("crypt", "x").player_at(700, 106, 0), false},
        {trap, World().scene("crypt", "x").player_at(1121, 0, 0), false},
    };
    for (const Case& c : cases) {
        ReactionRig rig;
        // Seeds only the case's cell first, so the event is taken in that place. The full world,
        // including the player's position, is applied just before the tick.
        rig.see(World().scene(c.world.json()["scene"]["cellId"], "x"));
        // on_game_event must accept every event here and leave a held candidate.
        ASSERT_TRUE(rig.event(c.event));
        ASSERT_NE(rig.held(), "") << c.event;
        rig.see(c.world);
        const Json line = rig.tick();
        EXPECT_EQ(!line.is_null(), c.spoken) << c.event << " " << c.world.json().dump();
        // Only trap_near lines carry words; the other place-bound lines are handed on without
        // text.
        if (!line.is_null() && line.at("kind") != "trap_near") {
            EXPECT_FALSE(line.contains("text"));
        }
        // Speaking a blood_trail line leaves nothing in deferred_event.
        if (!line.is_null() && line.at("kind") == "blood_trail") {
            EXPECT_TRUE(rig.engine.deferred_event.is_null());
        }
    }
    // The warning belongs to the place where the trap was seen.
    ReactionRig moved;
    moved.see(World().scene("crypt", "x"));
    moved.event(trap);
    // Same cell, different second scene field: the place no longer matches the one the trap was
    // seen in, so the warning is dropped.
    moved.see(World().scene("crypt", "y").player_at(700, 0, 0));
    EXPECT_TRUE(moved.tick().is_null());
}

// Two strikes are counted before the first tick. Speaking player_struck_dog resets strikes to 0
// and adds nothing to speech_log. Four more strikes raise a new line, which waits 2000 ms after
// the last strike line: silent at 1999, spoken at 2000.
TEST(TakeLine, StrikeLinesResetTheCountAndKeepTheirOwnGap) {
    ReactionRig rig;
    rig.see(World());
    rig.event(R"({"type":"companion_struck_by_player"})");
    rig.event(R"({"type":"companion_struck_by_player"})");
    ASSERT_EQ(rig.engine.strikes, 2);
    const Json first = rig.tick();
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first.at("kind"), "player_struck_dog");
    EXPECT_EQ(rig.engine.strikes, 0);
    EXPECT_TRUE(rig.engine.speech_log.empty());
    for (int i = 0; i < 4; ++i) rig.event(R"({"type":"companion_struck_by_player"})");
    ASSERT_EQ(rig.held(), "player_struck_dog");
    rig.after(1999);
    EXPECT_TRUE(rig.tick().is_null());
    EXPECT_EQ(rig.held(), "player_struck_dog");
    rig.after(1);
    EXPECT_FALSE(rig.tick().is_null());
}

// Six logged lines in the last minute block pet and player_critical, but player_struck_dog and
// crypt_entry still get through.
TEST(TakeLine, SixLinesAMinuteBlockTheSeventh) {
    struct Case {
        const char* kind;
        bool spoken;
    };
    const Case cases[] = {{"pet", false}, {"player_critical", false}, {"player_struck_dog", true}, {"crypt_entry", true}};
    for (const Case& c : cases) {
        ReactionRig rig;
        const World world = World().scene("crypt", "x").hostile("rat", "Rat", 500);
        rig.see(world);
        rig.engine.drop_held();
        // Entries sit 59999 down to 59994 ms back, all inside the 60000 ms window.
        for (int i = 0; i < 6; ++i) rig.engine.speech_log.push_back({rig.time - 59999 + i, false});
        Json* candidate = rig.engine.offer(c.kind, nullptr);
        ASSERT_NE(candidate, nullptr);
        (*candidate)["place"] = "crypt:x";
        EXPECT_EQ(!rig.tick().is_null(), c.spoken) << c.kind;
    }
    // A minute after the oldest line the way is open again.
    ReactionRig rig;
    rig.see(World());
    // Lines exactly 60000 ms old no longer count. After speaking, the log holds only the new line,
    // so the old ones were pruned.
    for (int i = 0; i < 6; ++i) rig.engine.speech_log.push_back({rig.time - 60000, false});
    rig.engine.offer("pet", nullptr);
    EXPECT_FALSE(rig.tick().is_null());
    EXPECT_EQ(rig.engine.speech_log.size(), 1u);
}

TEST(TakeLine, StylesAndUnpooledKinds) {
    struct Case {
        const char* kind;
        const char* style;  // nullptr: handed on without words
    };
    const Case cases[] = {
        {"pet", "quiet"},     {"reunion", "quiet"}, {"revived", "quiet"}, {"recovered", "neutral"},
        {"crypt_entry", nullptr}, {"jar_departure", nullptr}, {"jar_departure_danger", nullptr},
    };
    for (const Case& c : cases) {
        ReactionRig rig;
        rig.see(World().scene("crypt", "x"));
        Json* candidate = rig.engine.offer(c.kind, nullptr);
        ASSERT_NE(candidate, nullptr);
        (*candidate)["place"] = "crypt:x";
        (*candidate)["observedEvent"] = true;
        const Json line = rig.tick();
        ASSERT_FALSE(line.is_null()) << c.kind;
        if (c.style == nullptr) {
            EXPECT_FALSE(line.contains("text")) << c.kind;
        } else {
            EXPECT_EQ(line.at("style"), c.style) << c.kind;
        }
    }
    // An entry line also starts the arrival cooldown and remembers the place.
    ReactionRig rig;
    rig.see(World().scene("crypt", "x"));
    (*rig.engine.offer("crypt_entry", nullptr))["place"] = "crypt:x";
    ASSERT_FALSE(rig.tick().is_null());
    EXPECT_EQ(*rig.engine.kind_times.find(Json("arrival")), rig.time);
    EXPECT_EQ(*rig.engine.area_times.find(Json("crypt:x")), rig.time);
}

// The candidate is dropped in three cases: the companion at health 0, the player at health 0, and
// a plain world with quiet set.
TEST(TakeLine, QuietOrDeadCompanionDropsTheCandidate) {
    for (const World& world : {World().companion_health(0), World().player_health(0), World()}) {
        ReactionRig rig;
        rig.see(World());
        rig.engine.offer("pet", nullptr);
        // quiet is true only for the third, plain world, whose JSON equals a default World.
        rig.engine.quiet = world.json() == World().json();
        // Replaces the digest directly instead of calling see(), so the held pet first meets the
        // new world at tick.
        rig.engine.digest = std::make_unique<game::SnapshotDigest>(world.share());
        EXPECT_TRUE(rig.tick().is_null());
        EXPECT_TRUE(rig.engine.held_candidate.is_null());
    }
}

}  // namespace
}  // namespace pimlet
