/*
 * Tests how GameReactions::on_game_event turns game events into a held reaction candidate, driven
 * through ReactionRig. Each test feeds a world snapshot with see(), then sends events with
 * event(), moves the clock with after() or by writing time directly, and speaks the held candidate
 * with tick(). held() gives the held candidate's kind, or "" when nothing is held. The tests cover
 * pickups, petting after danger, newer states replacing older ones, puzzle counts, strikes by the
 * player, and which events count as handled.
 */
#include <gtest/gtest.h>

#include "tests/game/scenes/reactions/reaction_rig.h"

namespace pimlet {
namespace {

using game::Json;
using test::ReactionRig;
using World = test::WorldSnapshotBuilder;

// Pickups are judged by item kind, by whether the items were already reacted to, and by a 30,000
// ms gap after a spoken pickup line.
TEST(ReactionEvents, PickupsByKindFreshnessAndSpacing) {
    ReactionRig rig;
    rig.see(World());
    ASSERT_TRUE(rig.event(R"({"type":"player_took_items","items":[{"id":"c1","name":"Coin"},
        {"name":"   "},{"id":"g1","name":"Gem"},{"name":"Ring"},null]})"));
    ASSERT_EQ(rig.held(), "pickup_haul");
    EXPECT_EQ(rig.engine.held_candidate.at("name"), "Coin");
    // Each entry contributes its id if it has one, otherwise its name. Entries with a
    // whitespace-only name, and the null entry, are dropped, so five entries give
    // ["c1","g1","Ring"]. The candidate's name is taken from the first item kept.
    EXPECT_EQ(rig.engine.held_candidate.at("items"), Json::parse(R"(["c1","g1","Ring"])"));
    const Json line = rig.tick();
    ASSERT_FALSE(line.is_null());
    EXPECT_EQ(line.at("kind"), "pickup_haul");

    // The same items are old news; any pickup is too soon for 30,000 ms.
    rig.after(30000);
    rig.event(R"({"type":"player_took_items","items":[{"id":"c1","name":"Coin"},{"id":"g1","name":"Gem"}]})");
    EXPECT_EQ(rig.held(), "");
    // Stepping back 1 ms leaves the clock 29,999 ms after the spoken line, so even the new key k1
    // is refused. One more ms, at exactly 30,000, lets it through as a single "pickup".
    rig.time -= 1;
    rig.event(R"({"type":"player_took_item","item":{"id":"k1","name":"Key"}})");
    EXPECT_EQ(rig.held(), "");
    rig.after(1);
    rig.event(R"({"type":"player_took_item","item":{"id":"k1","name":"Key"}})");
    EXPECT_EQ(rig.held(), "pickup");

    struct Case {
        const char* event;
        const char* kind;
    };
    // A lootType field or a tags array holding "potion" or "food" picks the specific kind. A tags
    // string does not count. Blank names and an item or items of the wrong JSON type give no
    // candidate, yet event() still returns true.
    const Case cases[] = {
        {R"({"type":"player_took_item","item":{"name":"Red Vial","lootType":"potion"}})", "pickup_potion"},
        {R"({"type":"player_took_item","item":{"name":"Red Vial","tags":["potion"]}})", "pickup_potion"},
        {R"({"type":"player_took_item","item":{"name":"Bread","lootType":"food"}})", "pickup_food"},
        {R"({"type":"player_took_items","items":[{"name":"Bread","tags":["food"]},{"name":" "}]})", "pickup_food"},
        {R"({"type":"player_took_item","item":{"name":"Vial","tags":"potion"}})", "pickup"},
        {R"({"type":"player_took_item","item":{"name":"  "}})", ""},
        {R"({"type":"player_took_item","item":"Coin"})", ""},
        {R"({"type":"player_took_item"})", ""},
        {R"({"type":"player_took_items","items":{"name":"Coin"}})", ""},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh rig, so pickup spacing and remembered items from earlier cases
        // cannot refuse it.
        ReactionRig fresh;
        fresh.see(World());
        EXPECT_TRUE(fresh.event(c.event));
        EXPECT_EQ(fresh.held(), c.kind) << c.event;
    }
}

// A pet 5,000 ms after the companion was hit answers that danger once. Later pets fall back to the
// plain line.
TEST(ReactionEvents, PetAfterDangerOncePerFight) {
    ReactionRig rig;
    rig.see(World());
    ASSERT_TRUE(rig.event(R"({"type":"companion_hit"})"));
    const double fight = rig.time;
    EXPECT_EQ(rig.held(), "companion_hurt");
    // The companion_hurt candidate is dropped so the pet reaction has room to be held.
    rig.engine.drop_held();
    rig.after(5000);
    rig.event(R"({"type":"player_pet_companion"})");
    ASSERT_EQ(rig.held(), "pet_after_danger");
    EXPECT_EQ(rig.engine.held_candidate.at("dangerAt"), fight);
    ASSERT_FALSE(rig.tick().is_null());
    // Speaking records which fight was answered, using the dangerAt time carried by the candidate.
    EXPECT_EQ(rig.engine.last_pet_danger_at, fight);
    // Within the pet cooldown of any pet-family line: nothing.
    rig.after(19999);
    rig.event(R"({"type":"player_pet_companion"})");
    EXPECT_EQ(rig.held(), "");
    // The same fight was answered already.
    rig.after(1);
    rig.event(R"({"type":"player_pet_companion"})");
    // At 20,000 ms after the spoken pet line the cooldown is over. The fight already answered is
    // not reused, so only "pet" is offered.
    EXPECT_EQ(rig.held(), "pet");

    // In a world built with armed(), a pet gives "pet_armed".
    ReactionRig armed;
    armed.see(World().armed());
    armed.event(R"({"type":"player_pet_companion"})");
    EXPECT_EQ(armed.held(), "pet_armed");
}

TEST(ReactionEvents, NewerStatesCancelOlderOnes) {
    // A triggered trap ends the warning about it, even when its own line is refused.
    struct TrapCase {
        const char* triggered;
        bool trap_cooling;
        const char* held;
    };
    // Case t1 replaces trap_near with "trap". In the same case with the trap kind cooling, nothing
    // is held, because the warning is still withdrawn. A trigger of a different trap, t2, leaves
    // the t1 warning in place.
    const TrapCase traps[] = {
        {R"({"type":"trap_triggered","trapId":"t1"})", false, "trap"},
        {R"({"type":"trap_triggered","trapId":"t1"})", true, ""},
        {R"({"type":"trap_triggered","trapId":"t2"})", true, "trap_near"},
    };
    for (const TrapCase& c : traps) {
        ReactionRig rig;
        rig.see(World().scene("crypt", "the hall"));
        ASSERT_TRUE(rig.event(R"({"type":"trap_spotted","trapId":"t1","trapPosition":{"x":1,"y":0,"z":1}})"));
        ASSERT_EQ(rig.held(), "trap_near");
        EXPECT_EQ(rig.engine.held_candidate.at("place"), "crypt:the hall");
        // Recording the trap kind as spoken at the current time puts it inside its cooldown.
        if (c.trap_cooling) rig.engine.kind_times.set(Json("trap"), rig.time);
        EXPECT_TRUE(rig.event(c.triggered));
        EXPECT_EQ(rig.held(), c.held) << c.triggered << c.trap_cooling;
    }

    // "light_returned" takes the place of a held "darkness".
    ReactionRig light;
    light.see(World());
    light.event(R"({"type":"darkness_fell"})");
    ASSERT_EQ(light.held(), "darkness");
    light.event(R"({"type":"light_returned"})");
    EXPECT_EQ(light.held(), "light_returned");
}

// A puzzle_progress candidate needs progress to be a whole number from 1 up to a whole-number
// total. A total of 1.0 passes, while 0, 2.5, 6 of 5, a string progress or a missing total give
// none. The event is still handled in every case.
TEST(ReactionEvents, PuzzleProgressNeedsWholeCounts) {
    struct Case {
        const char* numbers;
        bool offered;
    };
    const Case cases[] = {
        {R"("progress":3,"total":5)", true},   {R"("progress":5,"total":5)", true},
        {R"("progress":0,"total":5)", false},  {R"("progress":2.5,"total":5)", false},
        {R"("progress":6,"total":5)", false},  {R"("progress":"3","total":5)", false},
        {R"("progress":3)", false},            {R"("progress":1,"total":1.0)", true},
    };
    for (const Case& c : cases) {
        ReactionRig rig;
        rig.see(World());
        // The progress and total fields of each case are spliced into a warden_plate_pressed
        // event.
        const std::string event = std::string(R"({"type":"warden_plate_pressed",)") + c.numbers + "}";
        EXPECT_TRUE(rig.event(event.c_str()));
        EXPECT_EQ(rig.held() == "puzzle_progress", c.offered) << c.numbers;
    }
}

// Only a boolean sacrificial true keeps a strike from counting. The string "true" counts.
TEST(ReactionEvents, StrikesCountUnlessSacrificial) {
    ReactionRig rig;
    rig.see(World());
    EXPECT_TRUE(rig.event(R"({"type":"companion_struck_by_player","sacrificial":true})"));
    EXPECT_EQ(rig.engine.strikes, 0);
    EXPECT_EQ(rig.held(), "");
    for (int i = 1; i <= 5; ++i) {
        rig.after(1000);
        rig.event(R"({"type":"companion_struck_by_player","sacrificial":"true"})");
        // The count rises by one per strike 1,000 ms apart and stops at 4. By the fifth strike
        // "player_struck_dog" is held.
        EXPECT_EQ(rig.engine.strikes, std::min(i, 4));
    }
    EXPECT_EQ(rig.held(), "player_struck_dog");
    // After a quiet gap the count starts again.
    rig.after(8001);
    // A gap of 8,001 ms restarts the count, so this strike is number 1.
    rig.event(R"({"type":"companion_struck_by_player"})");
    EXPECT_EQ(rig.engine.strikes, 1);
}

// event() returns true for known event types even when their payload is malformed: a position with
// no z, a string coordinate, or an array victim. Those payloads hold nothing. Unknown, empty or
// non-string types, a missing type, and events that are not objects return false.
TEST(ReactionEvents, HandledOrNot) {
    struct Case {
        const char* event;
        bool handled;
    };
    const Case cases[] = {
        {R"({"type":"enemy_defeated"})", true},   {R"({"type":"location_changed"})", true},
        {R"({"type":"combat_started"})", true},   {R"({"type":"dance_party"})", false},
        {R"({"type":""})", false},                {R"({"type":7})", false},
        {R"({})", false},                         {R"([1,2])", false},
        {R"("bell_rung")", false},                {R"({"type":"bell_rung"})", true},
        {R"({"type":"trap_spotted","trapId":"t","trapPosition":{"x":1,"y":2}})", true},
        {R"({"type":"blood_trail_noticed","trailPosition":{"x":"1","y":0,"z":0}})", true},
        {R"({"type":"actor_killed","victim":[1]})", true},
    };
    for (const Case& c : cases) {
        ReactionRig rig;
        rig.see(World());
        EXPECT_EQ(rig.event(c.event), c.handled) << c.event;
        // bell_rung is the one case that leaves a candidate, so it is left out of the empty-hold
        // check.
        if (std::string(c.event) != R"({"type":"bell_rung"})") {
            EXPECT_EQ(rig.held(), "") << c.event;
        }
    }
    ReactionRig rig;
    // A null event pointer is not handled.
    EXPECT_FALSE(rig.engine.on_game_event(nullptr));
    // Without a world to react in, events are consumed quietly.
    EXPECT_TRUE(rig.event(R"({"type":"bell_rung"})"));
    EXPECT_EQ(rig.held(), "");
}

}  // namespace
}  // namespace pimlet
