/*
 * Tests how GameReactions::observe reads world snapshots fed through ReactionRig and turns changes
 * between them into held candidates. The tests cover area entry and arrival timing through
 * pending_area and area_times, and what a cell change clears that a location change keeps. They
 * also cover enemies coming near or being powerful, wounded enemies, a hurt player, kills seen in
 * snapshots and in actor_killed events, the companion's reunion, and malformed snapshots that must
 * neither throw nor fire. Timing rules are checked at their exact edges by moving the rig's clock
 * to one ms either side.
 */
#include <limits>

#include <gtest/gtest.h>

#include "tests/game/scenes/reactions/reaction_rig.h"

namespace pimlet {
namespace {

using game::Json;
using test::ReactionRig;
using World = test::WorldSnapshotBuilder;

// The first snapshot and the first area change produce no arrival. The new area's last-seen time
// is stored as infinity, and nothing is left pending.
TEST(ReactionObserve, FirstSnapshotAndFirstAreaGiveNoArrival) {
    ReactionRig rig;
    rig.see(World().scene("overworld", "the road", true));
    EXPECT_EQ(rig.held(), "");
    rig.after(1000);
    rig.see(World().scene("town", "the market", true));
    EXPECT_FALSE(rig.engine.pending_area.has_value());
    EXPECT_EQ(*rig.engine.area_times.find(Json("town:the market")), std::numeric_limits<double>::infinity());
    rig.after(3000);
    rig.see(World().scene("town", "the market", true));
    EXPECT_EQ(rig.held(), "");
}

// Entering the crypt sets a pending crypt_entry. It is offered from 2,000 ms after entry up to
// 45,000 ms inclusive, and at 45,001 it is cleared.
TEST(ReactionObserve, CryptEntryIsOfferedFromTwoSecondsForUpToFortyFive) {
    ReactionRig rig;
    rig.see(World());
    rig.see(World().scene("crypt", "the stair"));
    ASSERT_TRUE(rig.engine.pending_area.has_value());
    EXPECT_EQ(rig.engine.pending_area->kind, "crypt_entry");
    const double entered = rig.time;
    rig.time = entered + 1999;
    rig.see(World().scene("crypt", "the stair"));
    EXPECT_EQ(rig.held(), "");
    rig.time = entered + 2000;
    rig.see(World().scene("crypt", "the stair"));
    ASSERT_EQ(rig.held(), "crypt_entry");
    // The name is the location alone, and the place joins scene and location with a colon.
    EXPECT_EQ(rig.engine.held_candidate.at("name"), "the stair");
    EXPECT_EQ(rig.engine.held_candidate.at("place"), "crypt:the stair");
    // Moving on inside the crypt keeps the entry and follows the place.
    rig.after(1000);
    rig.see(World().scene("crypt", "the hall"));
    EXPECT_EQ(rig.engine.held_candidate.at("place"), "crypt:the hall");
    // Dropping the held candidate lets a later pass offer the still-pending entry again.
    rig.engine.drop_held();
    rig.time = entered + 45000;
    rig.see(World().scene("crypt", "the hall"));
    EXPECT_EQ(rig.held(), "crypt_entry");
    rig.engine.drop_held();
    rig.time = entered + 45001;
    rig.see(World().scene("crypt", "the hall"));
    EXPECT_EQ(rig.held(), "");
    EXPECT_FALSE(rig.engine.pending_area.has_value());

    // Other games have no entry lines.
    ReactionRig other;
    other.see(World().game("office"));
    other.see(World().game("office").scene("crypt", "the stair"));
    EXPECT_FALSE(other.engine.pending_area.has_value());
}

TEST(ReactionObserve, ArrivalNeedsANotableQuietNewPlace) {
    struct Case {
        const char* name;
        World world;
        double last_here_ago;  // negative: never
        bool arrival;
    };
    // An arrival needs a location marked notable and a non-empty name. A hostile at 1,000 blocks
    // it while one at 1,100 does not, and a fighting player blocks it. The last visit must be at
    // least 300,000 ms before the offering pass.
    const Case cases[] = {
        {"notable", World().scene("town", "the well", true), -1, true},
        {"not notable", World().scene("town", "the well", false), -1, false},
        {"no location", World().scene("town", "", true), -1, false},
        {"hostile close", World().scene("town", "the well", true).hostile("w", "Wolf", 1000), -1, false},
        {"hostile far", World().scene("town", "the well", true).hostile("w", "Wolf", 1100), -1, true},
        {"fighting", World().scene("town", "the well", true).player_fighting(), -1, false},
        {"recent", World().scene("town", "the well", true), 299999, false},
        {"long ago", World().scene("town", "the well", true), 300000, true},
    };
    for (const Case& c : cases) {
        ReactionRig rig;
        rig.see(World());
        rig.see(World().scene("overworld", "the bridge"));  // the first change is never news
        // Counted back from the pass that offers, 2,000 ms after the area changed.
        if (c.last_here_ago >= 0) rig.engine.area_times.set(Json("town:the well"), rig.time + 2000 - c.last_here_ago);
        rig.see(c.world);
        rig.after(2000);
        rig.see(c.world);
        EXPECT_EQ(rig.held() == "arrival", c.arrival) << c.name;
        if (c.arrival) {
            EXPECT_EQ(rig.engine.held_candidate.at("place"), "town:the well");
        }
        // An arrival gets one chance.
        EXPECT_FALSE(rig.engine.pending_area.has_value()) << c.name;
    }
}

// Moving to overworld/the bridge keeps the held bell and the killed id. The move to town drops the
// candidate and empties killed_ids.
TEST(ReactionObserve, CellChangeForgetsWhatLocationChangeKeeps) {
    ReactionRig rig;
    rig.see(World());
    // offer() must return a candidate, which becomes the held bell.
    ASSERT_NE(rig.engine.offer("bell", nullptr), nullptr);
    rig.engine.killed_ids.set(Json("rat"), true);
    rig.see(World().scene("overworld", "the bridge"));
    EXPECT_EQ(rig.held(), "bell");
    EXPECT_EQ(rig.engine.killed_ids.size(), 1u);
    rig.see(World().scene("town", "the bridge"));
    EXPECT_EQ(rig.held(), "");
    EXPECT_EQ(rig.engine.killed_ids.size(), 0u);
}

// Distances of 2,000 and 1,000 give nothing, and 900 warns. A closer sighting 100 ms later in the
// same approach does not warn again.
TEST(ReactionObserve, EnemyNearOncePerApproachAndPowerfulOncePerId) {
    ReactionRig rig;
    rig.see(World().hostile("rat", "Rat", 2000));
    EXPECT_EQ(rig.held(), "");
    rig.see(World().hostile("rat", "Rat", 1000));  // close enough to fight, not yet to warn
    EXPECT_EQ(rig.held(), "");
    rig.see(World().hostile("rat", "Rat", 900));
    EXPECT_EQ(rig.held(), "enemy_near");
    rig.engine.drop_held();
    rig.after(100);
    rig.see(World().hostile("rat", "Rat", 800));
    EXPECT_EQ(rig.held(), "");

    ReactionRig ogre;
    // A combatStrength of "well_beyond" at 900 makes the ogre powerful. After it is spoken,
    // leaving and coming back does not repeat that line for the same id.
    const World close = World().hostile("ogre", "Ogre", 900).with("combatStrength", "well_beyond");
    ogre.see(close);
    ASSERT_EQ(ogre.held(), "enemy_powerful");
    const Json line = ogre.tick();
    ASSERT_FALSE(line.is_null());
    EXPECT_EQ(line.at("kind"), "enemy_powerful");
    ogre.after(10000);
    ogre.see(World());
    ogre.see(close);
    EXPECT_EQ(ogre.held(), "");
    // Its enemy_near window started with the powerful line.
    ogre.see(World());
    // The ogre's line was spoken 10,000 ms before this point, so adding 39,999 puts the clock at
    // 49,999 ms after it, which is too soon. At 50,000 ms a fresh approach warns "enemy_near".
    ogre.time += 39999;
    ogre.see(World().hostile("ogre", "Ogre", 900));
    EXPECT_EQ(ogre.held(), "");
    ogre.see(World());
    ogre.after(1);
    ogre.see(World().hostile("ogre", "Ogre", 900));
    EXPECT_EQ(ogre.held(), "enemy_near");

    // By level: far below the enemy is powerful too.
    ReactionRig levels;
    // A level-5 player against a level-20 drake is enough for "enemy_powerful".
    levels.see(World().player_level(5).hostile("drake", "Drake", 900).with("level", 20));
    EXPECT_EQ(levels.held(), "enemy_powerful");
    // An infinite level is no level: the enemy is only near.
    for (const char* level : {"Infinity", "1e999"}) {
        // Both strings read as infinite levels, so no level comparison is made.
        ReactionRig unreadable;
        unreadable.see(World().player_level(5).hostile("drake", "Drake", 900).with("level", level));
        EXPECT_EQ(unreadable.held(), "enemy_near") << level;
    }
}

// Enemy health falling from 0.5 to 0.3 gives enemy_wounded, tagged with the target's id. Unknown
// health gives nothing.
TEST(ReactionObserve, WoundedEnemyAndHurtPlayer) {
    ReactionRig rig;
    rig.see(World().hostile("rat", "Rat", 500, 0.5));
    rig.engine.drop_held();
    rig.see(World().hostile("rat", "Rat", 500, 0.3));
    EXPECT_EQ(rig.held(), "enemy_wounded");
    EXPECT_EQ(rig.engine.held_candidate.at("targetId"), "rat");

    ReactionRig unknown_health;
    unknown_health.see(World().hostile("rat", "Rat", 500, nullptr));
    unknown_health.engine.drop_held();
    unknown_health.see(World().hostile("rat", "Rat", 500, nullptr));
    EXPECT_EQ(unknown_health.held(), "");

    struct Case {
        double before;
        double after;
        const char* kind;
    };
    // Player health falling from 1.0 to 0.5 gives player_hurt, and falling to 0.3 gives
    // player_critical. Unchanged health gives nothing. battle_at is set only when health fell.
    for (const Case& c : {Case{1.0, 0.5, "player_hurt"}, Case{1.0, 0.3, "player_critical"}, Case{0.5, 0.5, ""}}) {
        ReactionRig hurt;
        hurt.see(World().player_health(c.before).hostile("rat", "Rat", 1000));
        hurt.see(World().player_health(c.after).hostile("rat", "Rat", 1000));
        EXPECT_EQ(hurt.held(), c.kind) << c.after;
        EXPECT_EQ(hurt.engine.battle_at.has_value(), c.after < c.before);
    }
}

TEST(ReactionObserve, KillsAreReactedToOnce) {
    ReactionRig rig;
    rig.see(World().hostile("rat", "Rat", 500));
    rig.engine.drop_held();
    // Health 0 in a snapshot is a kill, with observedEvent and playerStartedFight both false.
    rig.see(World().hostile("rat", "Rat", 500, 0));
    ASSERT_EQ(rig.held(), "victory");
    EXPECT_EQ(rig.engine.held_candidate.at("observedEvent"), false);
    EXPECT_EQ(rig.engine.held_candidate.at("playerStartedFight"), false);
    // Marking the candidate shows that the later event updates this same entry rather than
    // queueing a new one.
    rig.engine.held_candidate["held"] = true;
    // The event's account replaces the snapshot's, keeping its place in the queue.
    EXPECT_TRUE(rig.event(R"({"type":"actor_killed","victim":{"id":"rat","kind":"actor","health":0,"distance":500,
                               "killContext":{"wasHostile":true}}})"));
    ASSERT_EQ(rig.held(), "victory");
    EXPECT_EQ(rig.engine.held_candidate.at("observedEvent"), true);
    EXPECT_EQ(rig.engine.held_candidate.at("held"), true);
    // Once from the event, never again.
    rig.engine.drop_held();
    EXPECT_TRUE(rig.event(R"({"type":"actor_killed","victim":{"id":"rat","kind":"actor","health":0,"distance":500,
                               "killContext":{"wasHostile":true}}})"));
    // After the event's kill, the snapshot's health-0 rat is not counted again.
    rig.see(World().hostile("rat", "Rat", 500, 0));
    EXPECT_EQ(rig.held(), "");

    // Seen alive again, its next death counts again.
    rig.see(World().hostile("rat", "Rat", 5000));
    rig.engine.drop_held();
    rig.see(World().hostile("rat", "Rat", 5000).with("isAlive", false));
    EXPECT_EQ(rig.held(), "victory");
}

TEST(ReactionObserve, KillEventsThatGiveNothing) {
    // Each of these holds nothing: the enemy:ashwyrm boss in the default game, a distance of
    // 1,051, a missing or negative distance, health 0.5 on an actor, an empty-id corpse, a
    // non-boolean wasHostile, and a victim that is not an object. The event is still handled in
    // every case.
    const char* victims[] = {
        R"({"id":"enemy:ashwyrm","kind":"actor","health":0,"distance":100,"killContext":{"wasHostile":true}})",
        R"({"id":"rat","kind":"actor","health":0,"distance":1051,"killContext":{"wasHostile":true}})",
        R"({"id":"rat","kind":"actor","health":0,"killContext":{"wasHostile":true}})",
        R"({"id":"rat","kind":"actor","health":0,"distance":-1,"killContext":{"wasHostile":true}})",
        R"({"id":"rat","kind":"actor","health":0.5,"distance":100,"killContext":{"wasHostile":true}})",
        R"({"id":"","kind":"corpse","distance":100,"killContext":{"wasHostile":true}})",
        R"({"id":"rat","kind":"corpse","distance":100,"killContext":{"wasHostile":"yes"}})",
        R"("rat")",
        R"(null)",
    };
    for (const char* victim : victims) {
        ReactionRig rig;
        rig.see(World());
        const Json event = {{"type", "actor_killed"}, {"victim", Json::parse(victim)}};
        EXPECT_TRUE(rig.engine.on_game_event(&event));
        EXPECT_EQ(rig.held(), "") << victim;
    }
    // Outside the web game the boss is an ordinary kill.
    ReactionRig office;
    office.see(World().game("office"));
    EXPECT_TRUE(office.event(R"({"type":"actor_killed","victim":{"id":"enemy:ashwyrm","kind":"actor","health":0,
                                  "distance":100,"killContext":{"wasHostile":true}}})"));
    EXPECT_EQ(office.held(), "victory");
}

TEST(ReactionObserve, KillReactionKinds) {
    struct Case {
        const char* context;
        bool hostiles_remain;
        const char* kind;  // "" for none
    };
    // A hostile kill gives "victory" when no hostiles remain and "enemy_down" when some do. If the
    // player started the fight, 11,000 ms or more of hostile combat makes it a provoked fight.
    // Under that, an animal gives "hunt" and anything else "innocent_killed". A string combat time
    // gives nothing. A non-hostile kill counts only for an animal, and a non-boolean wasHostile or
    // an array context gives nothing.
    const Case cases[] = {
        {R"({"wasHostile":true})", false, "victory"},
        {R"({"wasHostile":true})", true, "enemy_down"},
        {R"({"wasHostile":true,"playerStartedFight":true,"hostileCombatMs":11000})", false, "provoked_fight"},
        {R"({"wasHostile":true,"playerStartedFight":true,"hostileCombatMs":10999,"wasAnimal":true})", false, "hunt"},
        {R"({"wasHostile":true,"playerStartedFight":true,"hostileCombatMs":10999,"wasAnimal":false})", false,
         "innocent_killed"},
        {R"({"wasHostile":true,"playerStartedFight":true,"hostileCombatMs":"20000"})", false, ""},
        {R"({"wasHostile":false,"wasAnimal":true})", true, "hunt"},
        {R"({"wasHostile":false})", true, ""},
        {R"({"wasHostile":"true"})", true, ""},
        {R"([true])", true, ""},
    };
    for (const Case& c : cases) {
        const Json context = Json::parse(c.context);
        EXPECT_EQ(game::kill_reaction_kind(&context, c.hostiles_remain).value_or(""), c.kind) << c.context;
    }
    EXPECT_FALSE(game::kill_reaction_kind(nullptr, false).has_value());

    // A snapshot death without a context of its own gets one from what the actor was.
    ReactionRig rig;
    // The deer was last seen as not hostile and tagged prey, so turning into a corpse gives
    // "hunt".
    rig.see(World().actor_json(
        Json::parse(R"({"id":"deer","kind":"actor","isHostile":false,"tags":["prey"],"health":1,"distance":300})")));
    rig.see(World().actor_json({{"id", "deer"}, {"kind", "corpse"}, {"distance", 300}}));
    EXPECT_EQ(rig.held(), "hunt");
}

TEST(ReactionObserve, ReunionAfterALongAbsence) {
    struct Case {
        double draw;
        bool hostile;
        bool reunion;
    };
    // After 40,000 ms at 1,150 distance (39,999 is not enough), was_far is set. Coming back to 179
    // with a draw of 0.31 gives a reunion, while 0.32 does not. A hostile bat blocks it even with
    // a draw of 0.
    for (const Case& c : {Case{0.31, false, true}, Case{0.32, false, false}, Case{0.0, true, false}}) {
        ReactionRig rig;
        World away = World().companion_away(1150);
        World back = World().companion_away(179);
        if (c.hostile) {
            away.hostile("bat", "Bat", 5000);
            back.hostile("bat", "Bat", 5000);
        }
        rig.see(away);
        rig.after(39999);
        rig.see(away);
        EXPECT_FALSE(rig.engine.was_far);
        rig.after(1);
        rig.see(away);
        EXPECT_TRUE(rig.engine.was_far);
        rig.draws = {c.draw};
        rig.see(back);
        EXPECT_EQ(rig.held() == "reunion", c.reunion) << c.draw;
        EXPECT_FALSE(rig.engine.was_far);  // used up either way
    }
}

TEST(ReactionObserve, MalformedSnapshotsNeverThrowAndFireNothing) {
    // Each text is fed for three passes 3,000 ms apart after a valid base snapshot. Nothing may
    // throw, be held or be spoken. The base is seen again afterwards.
    const char* snapshots[] = {
        "null", "[]", R"("world")", "42",
        R"({"gameId":7,"scene":[1],"player":"p","companion":null,"actors":[1,2]})",
        R"({"scene":{"cellId":{"a":1},"location":[1,2]},"player":{"health":"x","position":5},"actors":{"nearby":{"a":1}}})",
        R"({"player":{"health":"abc"},"companion":{"health":[],"distanceToPlayer":"far"},
            "actors":{"nearby":[null,1,"x",{"kind":"actor","relation":"hostile","distance":"5","health":{}}]}})",
    };
    for (const char* text : snapshots) {
        ReactionRig rig;
        const World base;
        rig.see(base);
        for (int pass = 0; pass < 3; ++pass) {
            ASSERT_NO_THROW(rig.engine.observe(std::make_shared<const Json>(Json::parse(text)))) << text;
            rig.after(3000);
        }
        EXPECT_EQ(rig.held(), "") << text;
        EXPECT_TRUE(rig.tick().is_null()) << text;
        rig.see(base);
    }
    ReactionRig empty;
    // A null snapshot, given twice to a rig that never saw a world, must not throw.
    ASSERT_NO_THROW(empty.engine.observe(nullptr));
    ASSERT_NO_THROW(empty.engine.observe(nullptr));
}

}  // namespace
}  // namespace pimlet
