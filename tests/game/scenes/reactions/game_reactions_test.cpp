/*
 * Tests GameReactions, which decides which game event kind to keep as the one held candidate line
 * for the companion. A rig with its own clock builds a snapshot digest from JSON and writes the
 * speech timestamps (kind_times, enemy_times, last_line_at, speech_log) directly. This lets each
 * case set up cooldowns and windows without speaking a line. offer() weighs a new kind against
 * cooldowns, rate limits, the victory and combat rules and the priority of the held candidate,
 * then returns a pointer to held_candidate or nullptr; drop_held clears it between steps.
 * may_preempt, rate_limited, too_soon and battle_just_ended are tested on the same shared state.
 */
#include "game/scenes/reactions/game_reactions.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/game/scenes/reactions/reaction_rig.h"

namespace pimlet {
namespace {

using game::Json;

// The shared rig on an earlier clock, with a digest built from given JSON.
struct EngineRig : test::ReactionRig {
    // Candidate records copy this clock value into "at", which is why 100000.0 appears in the
    // records below.
    EngineRig() { time = 100000; }

    void see(const char* snapshot) {
        // The digest shares ownership of the parsed snapshot, so references taken through
        // snapshot->at(...) stay valid as long as the digest lives.
        engine.digest = std::make_unique<game::SnapshotDigest>(std::make_shared<const Json>(Json::parse(snapshot)));
    }
    // What taking a line records for the rules of offering.
    void spoke(const char* kind) {
        // kind_times is keyed by the kind as a JSON string, and per-kind cooldowns count from it.
        // last_line_at feeds the short gap checked for hurt lines and too_soon.
        engine.kind_times.set(Json(kind), time);
        engine.last_line_at = time;
    }
};

constexpr const char* calm_world = R"({"gameId":"pimlet_web","player":{"health":1},"companion":{"health":1}})";
constexpr const char* rat_near = R"({"gameId":"pimlet_web","player":{"health":1},"companion":{"health":1},
    "actors":{"nearby":[{"id":"rat1","name":"Rat","kind":"actor","relation":"hostile","health":0.9,"distance":300}]}})";

TEST(GameReactions, ConstructionNeedsBothFunctions) {
    const auto clock = [] { return 0.0; };
    struct Case {
        std::function<double()> now;
        std::function<double()> random;
    };
    // Each case leaves at least one function empty; ADD_FAILURE is reached only if construction
    // returns instead of throwing.
    for (const Case& c : {Case{nullptr, clock}, Case{clock, nullptr}, Case{nullptr, nullptr}}) {
        try {
            GameReactions engine(c.now, c.random);
            ADD_FAILURE() << "built without a function";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "GameReactions needs now and random");
        }
    }
}

TEST(GameReactions, CanReactFollowsQuietHealthAndDigest) {
    struct Case {
        const char* snapshot;  // nullptr: no digest yet
        bool quiet;
        bool can;
    };
    // No digest or quiet mode blocks reactions, and so does a player or companion health of 0 or
    // below. A missing or null health, an empty object or an array snapshot do not block. Only a
    // boolean isAlive false counts as dead; the number 0 does not.
    const Case cases[] = {
        {nullptr, false, false},
        {calm_world, false, true},
        {calm_world, true, false},
        {R"({})", false, true},
        {R"({"player":{"health":0}})", false, false},
        {R"({"player":{"health":null}})", false, true},
        {R"({"companion":{"health":-1}})", false, false},
        {R"({"companion":{"health":1,"isAlive":false}})", false, false},
        {R"({"companion":{"isAlive":0}})", false, true},
        {R"([1,2,3])", false, true},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        if (c.snapshot != nullptr) rig.see(c.snapshot);
        rig.engine.quiet = c.quiet;
        EXPECT_EQ(rig.engine.can_react(), c.can) << (c.snapshot ? c.snapshot : "no digest");
    }
}

TEST(GameReactions, CandidateRecordCarriesActorAndPriority) {
    EngineRig rig;
    rig.see(rat_near);
    const Json& rat = rig.engine.digest->snapshot->at("actors").at("nearby").at(0);
    // The record carries the kind, the actor's id as targetId and its name, the clock as "at", and
    // the enemy_near priority of 30 from the table.
    Json* candidate = rig.engine.offer("enemy_near", &rat);
    ASSERT_NE(candidate, nullptr);
    EXPECT_EQ(candidate, &rig.engine.held_candidate);
    EXPECT_EQ(candidate->dump(), R"({"kind":"enemy_near","targetId":"rat1","name":"Rat","at":100000.0,"priority":30.0})");
    // A kind the tables lack: no priority, no cooldown.
    rig.engine.drop_held();
    candidate = rig.engine.offer("made_up", nullptr);
    ASSERT_NE(candidate, nullptr);
    EXPECT_FALSE(candidate->contains("priority"));
}

TEST(GameReactions, EnemyNearWindowStartsWhenTheLineIsTaken) {
    EngineRig rig;
    rig.see(rat_near);
    const Json rat = Json::parse(R"({"id":"rat1","name":"  RAT "})");
    // Offering does not start the enemy window; only a time in enemy_times, set when the line is
    // taken, blocks the same enemy.
    ASSERT_NE(rig.engine.offer("enemy_near", &rat), nullptr);
    // Only held, never spoken: nothing blocks the next offer about the same enemy.
    rig.time += 5000;
    rig.engine.drop_held();
    ASSERT_NE(rig.engine.offer("enemy_near", &rat), nullptr);
    // Spoken: the same enemy (by name, trimmed and lower-cased) is refused for 50,000 ms.
    rig.engine.drop_held();
    // The key comes from the name and id, so "  RAT " here and "rat" below share a key even though
    // their ids differ.
    rig.engine.enemy_times.set(Json(game::enemy_memory_key(&rat.at("name"), &rat.at("id"))), rig.time);
    const Json same_name = Json::parse(R"({"id":"rat2","name":"rat"})");
    const Json other = Json::parse(R"({"id":"wolf","name":"Wolf"})");
    rig.time += 49999;
    EXPECT_EQ(rig.engine.offer("enemy_near", &same_name), nullptr);
    EXPECT_NE(rig.engine.offer("enemy_near", &other), nullptr);
    // Clearing is needed here: the held Wolf candidate would otherwise refuse the next offer
    // through the equal-priority rule rather than the 50,000 ms window.
    rig.engine.drop_held();
    rig.time += 1;
    EXPECT_NE(rig.engine.offer("enemy_near", &same_name), nullptr);

    // A powerful enemy is announced once per id, whenever that was.
    rig.engine.drop_held();
    // A time of 0 still blocks at 154,999 ms, so this key never expires; a different id, as with
    // Wolf, is not blocked.
    rig.engine.enemy_times.set(Json("powerful:rat1"), 0);
    EXPECT_EQ(rig.engine.offer("enemy_powerful", &rat), nullptr);
    EXPECT_NE(rig.engine.offer("enemy_powerful", &other), nullptr);
}

TEST(GameReactions, StrikeCooldownShrinksWithStrikes) {
    struct Case {
        int strikes;
        double needed_ms;
    };
    // The needed wait is 8000 ms less 1500 per strike, for example 2 strikes: 8000 - 3000 = 5000.
    // From 4 strikes on there is no wait. Each case checks 1 ms short of the wait (refused) and
    // the exact wait (accepted).
    const Case cases[] = {{0, 8000}, {1, 6500}, {2, 5000}, {3, 3500}, {4, 0}, {7, 0}};
    for (const Case& c : cases) {
        EngineRig rig;
        rig.see(calm_world);
        rig.spoke("player_struck_dog");
        rig.engine.strikes = c.strikes;
        if (c.needed_ms > 0) {
            rig.time += c.needed_ms - 1;
            EXPECT_EQ(rig.engine.offer("player_struck_dog", nullptr), nullptr) << c.strikes;
            rig.time += 1;
        }
        EXPECT_NE(rig.engine.offer("player_struck_dog", nullptr), nullptr) << c.strikes;
    }
}

TEST(GameReactions, CooldownCountsFromTheTakenLineOnly) {
    EngineRig rig;
    rig.see(calm_world);
    // The bell cooldown is 45,000 ms and counts only from kind_times, which offer itself never
    // writes.
    ASSERT_NE(rig.engine.offer("bell", nullptr), nullptr);
    // Offering again while held passes the cooldown and meets the priority rule (equal: the older stays).
    rig.time += 100;
    EXPECT_EQ(rig.engine.offer("bell", nullptr), nullptr);
    // The original "at" remains, which shows the second offer did not replace the held record.
    EXPECT_EQ(rig.engine.held_candidate.at("at"), 100000.0);
    EXPECT_FALSE(rig.engine.kind_times.contains(Json("bell")));
    rig.engine.drop_held();
    rig.spoke("bell");
    rig.time += 44999;
    EXPECT_EQ(rig.engine.offer("bell", nullptr), nullptr);
    rig.time += 1;
    EXPECT_NE(rig.engine.offer("bell", nullptr), nullptr);
}

TEST(GameReactions, PriorityStalenessAndHoldWindows) {
    struct Case {
        const char* held;
        double age_ms;
        const char* offered;
        bool replaced;
    };
    // A higher priority replaces the held candidate at once. A lower one waits until the held
    // record is older than its hold window. The cases fit windows of 4000 ms for enemy_near,
    // 45,000 ms for blood_trail and 12,000 ms for player_struck_dog, with crypt_entry still held
    // at 30,000 ms. pickup_potion displaces pickup, but pickup cannot displace pickup_food.
    const Case cases[] = {
        {"enemy_near", 1000, "player_critical", true},
        {"enemy_near", 1000, "pickup", false},
        {"enemy_near", 4000, "pickup", false},
        {"enemy_near", 4001, "pickup", true},
        {"bell", 4001, "pet", true},
        {"blood_trail", 44999, "pickup", false},
        {"blood_trail", 45001, "pickup", true},
        {"crypt_entry", 30000, "pet", false},
        {"player_struck_dog", 11000, "pet", false},
        {"player_struck_dog", 12001, "pet", true},
        {"pickup", 100, "pickup_potion", true},
        {"pickup_food", 100, "pickup", false},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        rig.see(calm_world);
        ASSERT_NE(rig.engine.offer(c.held, nullptr), nullptr) << c.held;
        rig.time += c.age_ms;
        EXPECT_EQ(rig.engine.offer(c.offered, nullptr) != nullptr, c.replaced) << c.held << " <- " << c.offered;
        EXPECT_EQ(rig.held(), c.replaced ? c.offered : c.held);
    }
}

TEST(GameReactions, VictoryRule) {
    constexpr const char* rat_down = R"({"player":{"health":1},"actors":{"nearby":[
        {"id":"rat1","kind":"actor","relation":"hostile","health":0,"distance":300}]}})";
    constexpr const char* rat_down_wolf_up = R"({"player":{"health":1},"actors":{"nearby":[
        {"id":"rat1","kind":"actor","relation":"hostile","health":0,"distance":300},
        {"id":"wolf","kind":"actor","relation":"hostile","health":1,"distance":3000}]}})";
    constexpr const char* rat_gone = R"({"player":{"health":1}})";
    const Json rat = Json::parse(R"({"id":"rat1","name":"Rat"})");
    struct Case {
        const char* snapshot;
        const char* held;
        bool observed;
        const char* offered;
        bool replaced;
    };
    // The rat is passed as the actor of the held candidate, so victory is judged against that
    // target in each snapshot.
    const Case cases[] = {
        // Victory ends the fight talk even against a higher priority.
        {rat_down, "enemy_wounded", false, "victory", true},
        {rat_down, "player_critical", false, "victory", true},
        {rat_down, "trap", false, "victory", false},
        // A confirmed victory is not spoiled by a late hurt line once no hostile is left.
        {rat_down, "victory", false, "player_hurt", false},
        {rat_down, "victory", false, "companion_hurt", false},
        {rat_down_wolf_up, "victory", false, "player_hurt", true},
        {rat_gone, "victory", true, "player_hurt", false},
        // Unconfirmed: the target is gone and only a snapshot said so.
        {rat_gone, "victory", false, "player_hurt", true},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        rig.see(c.snapshot);
        Json* held = rig.engine.offer(c.held, &rat);
        ASSERT_NE(held, nullptr);
        // observedEvent marks the held victory as seen as an event, which the last two cases set
        // apart from a victory known only from a snapshot.
        if (c.observed) (*held)["observedEvent"] = true;
        rig.time += 500;
        EXPECT_EQ(rig.engine.offer(c.offered, nullptr) != nullptr, c.replaced) << c.held << " <- " << c.offered;
    }

    // A replacing victory keeps the held mark; six recent lines switch the rule off.
    EngineRig rig;
    rig.see(rat_down);
    (*rig.engine.offer("enemy_wounded", &rat))["held"] = true;
    ASSERT_NE(rig.engine.offer("victory", &rat), nullptr);
    // The "held" flag set on enemy_wounded is carried onto the victory that replaced it.
    EXPECT_EQ(rig.engine.held_candidate.value("held", false), true);

    EngineRig limited;
    limited.see(rat_down);
    // Each speech_log entry is a time and a danger flag. Six lines from 1000 ms ago fall inside
    // the rate window, and with them victory no longer overrides player_critical.
    for (int i = 0; i < 6; ++i) limited.engine.speech_log.push_back({limited.time - 1000, false});
    ASSERT_NE(limited.engine.offer("player_critical", &rat), nullptr);
    EXPECT_EQ(limited.engine.offer("victory", &rat), nullptr);
}

TEST(GameReactions, HeldBackCombatCandidates) {
    EngineRig rig;
    rig.see(rat_near);
    (*rig.engine.offer("player_critical", nullptr))["held"] = true;
    rig.time += 100;
    // A held player_critical with a hostile close by gives way to nothing but itself.
    EXPECT_EQ(rig.engine.offer("enemy_wounded", nullptr), nullptr);
    EXPECT_NE(rig.engine.offer("player_critical", nullptr), nullptr);
    EXPECT_EQ(rig.engine.held_candidate.value("held", false), true);

    EngineRig calm;
    calm.see(calm_world);
    (*calm.engine.offer("player_critical", nullptr))["held"] = true;
    // With no hostile near, a lower kind replaces the held player_critical, and the "held" flag
    // stays on the new record.
    EXPECT_NE(calm.engine.offer("enemy_down", nullptr), nullptr);
    EXPECT_EQ(calm.engine.held_candidate.value("held", false), true);
    // Hurt lines right behind another line are refused.
    calm.spoke("bell");
    calm.time += 1999;
    EXPECT_EQ(calm.engine.offer("player_hurt", nullptr), nullptr);
    calm.time += 1;
    EXPECT_NE(calm.engine.offer("player_hurt", nullptr), nullptr);
}

TEST(GameReactions, MayPreemptForStrikes) {
    struct Case {
        int strikes;
        const char* reason;
        bool preempt;
    };
    // With player_struck_dog held, preemption needs at least two strikes and a reason other than
    // "dying words" or the strike kind itself. At 0 strikes even "victory" does not allow it.
    const Case cases[] = {
        {1, "", false},         {2, "", true},
        {2, "dying words", false}, {2, "player_struck_dog", false},
        {3, "betrayal cry", true},  {0, "victory", false},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        rig.see(calm_world);
        rig.engine.strikes = c.strikes;
        ASSERT_NE(rig.engine.offer("player_struck_dog", nullptr), nullptr);
        EXPECT_EQ(rig.engine.may_preempt(c.reason), c.preempt) << c.strikes << " " << c.reason;
    }
    // With nothing held there is never anything to preempt with.
    EngineRig empty;
    EXPECT_FALSE(empty.engine.may_preempt(""));
}

TEST(GameReactions, MayPreemptByUrgencyAndDanger) {
    struct Case {
        const char* held;
        const char* reason;
        bool preempt;
    };
    // pickup never preempts. A reason of "victory" blocks bell, but not player_critical or
    // enemy_near. A held victory yields to a player_critical reason but preempts for bell, and a
    // held hurt line does not preempt for enemy_near.
    const Case cases[] = {
        {"pickup", "", false},                 {"bell", "", true},
        {"bell", "chat", true},                {"player_hurt", "enemy_near", false},
        {"player_critical", "victory", true},  {"victory", "player_critical", false},
        {"victory", "bell", true},             {"bell", "victory", false},
        {"player_hurt", "bell", true},         {"enemy_near", "victory", true},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        rig.see(calm_world);
        ASSERT_NE(rig.engine.offer(c.held, nullptr), nullptr);
        EXPECT_EQ(rig.engine.may_preempt(c.reason), c.preempt) << c.held << " over " << c.reason;
    }
}

TEST(GameReactions, CombatReactionWaitsBehindAnInterruptingCombatLine) {
    struct Case {
        const char* held;
        double since_combat_line_ms;
        double since_last_line_ms;
        bool preempt;
        const char* outcome;  // "held", "dropped" or "unchanged"
    };
    // Within a few seconds of the last combat line, a held combat kind does not preempt. It is
    // marked "held" if the last line was at least 2000 ms ago and dropped if not. At 7000 ms it
    // preempts unchanged, while the non-combat bell always does. So may_preempt can change
    // held_candidate as well as answer.
    const Case cases[] = {
        {"enemy_near", 3000, 3000, false, "held"},
        {"player_hurt", 3000, 1000, false, "dropped"},
        {"player_hurt", 3000, 2500, false, "held"},
        {"player_hurt", 7000, 1000, true, "unchanged"},
        {"bell", 1000, 1000, true, "unchanged"},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        rig.see(calm_world);
        rig.engine.last_combat_line_at = rig.time - c.since_combat_line_ms;
        rig.engine.last_line_at = rig.time - c.since_last_line_ms;
        ASSERT_NE(rig.engine.offer(c.held, nullptr), nullptr);
        EXPECT_EQ(rig.engine.may_preempt(""), c.preempt) << c.held;
        // The outcome is read from held_candidate after the call: null means dropped, and a "held"
        // member means it was kept back.
        const std::string outcome = rig.engine.held_candidate.is_null()          ? "dropped"
                                    : rig.engine.held_candidate.contains("held") ? "held"
                                                                                 : "unchanged";
        EXPECT_EQ(outcome, c.outcome) << c.held << " " << c.since_combat_line_ms;
    }
}

TEST(GameReactions, RateLimitAndTooSoon) {
    EngineRig rig;
    const double t = rig.time;
    struct Case {
        int danger_lines;
        int calm_lines;
        const char* kind;
        bool limited;
    };
    // Entries 60,000 ms old fall out of the window and 59,999 ms ones count. The cases fit calm
    // kinds being limited at 4 calm lines or 6 lines in all, and trap at 6 in all. Five danger
    // lines alone do not limit bell.
    const Case cases[] = {
        {0, 3, "bell", false}, {0, 4, "bell", true}, {0, 4, "trap", false},
        {2, 4, "trap", true},  {5, 0, "bell", false}, {6, 0, "pet", true},
    };
    for (const Case& c : cases) {
        // The same rig is reused, so the log is cleared and rebuilt for each case.
        rig.engine.speech_log.clear();
        for (int i = 0; i < c.danger_lines; ++i) rig.engine.speech_log.push_back({t - 59999, true});
        for (int i = 0; i < c.calm_lines; ++i) rig.engine.speech_log.push_back({t - 1, false});
        rig.engine.speech_log.push_back({t - 60000, false});  // old enough to no longer count
        EXPECT_EQ(rig.engine.rate_limited(c.kind, t), c.limited) << c.danger_lines << "/" << c.calm_lines << " " << c.kind;
    }
    // combat_start is too soon within 4000 ms of an enemy_near line, and companion_hurt within
    // 2000 ms of last_line_at, in both cases exclusive of the bound. bell has no such rule.
    rig.engine.kind_times.set(Json("enemy_near"), t - 3999);
    EXPECT_TRUE(rig.engine.too_soon("combat_start", t));
    EXPECT_FALSE(rig.engine.too_soon("combat_start", t + 1));
    rig.engine.last_line_at = t - 1999;
    EXPECT_TRUE(rig.engine.too_soon("companion_hurt", t));
    EXPECT_FALSE(rig.engine.too_soon("companion_hurt", t + 1));
    EXPECT_FALSE(rig.engine.too_soon("bell", t));
}

TEST(GameReactions, BattleJustEnded) {
    struct Case {
        const char* snapshot;  // nullptr: no digest
        double battle_age_ms;  // negative: no battle seen
        bool ended;
    };
    // A battle counts as just ended up to and including 90,000 ms after battle_at, if no fight is
    // going on. No digest counts as no fight. A live hostile nearby or a player isInCombat of
    // boolean true blocks the result, but the string "yes" does not.
    const Case cases[] = {
        {calm_world, 90000, true},
        {calm_world, 90001, false},
        {calm_world, -1, false},
        {nullptr, 1000, true},
        {rat_near, 1000, false},
        {R"({"player":{"isInCombat":true}})", 1000, false},
        {R"({"companion":{"isInCombat":"yes"}})", 1000, true},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        if (c.snapshot != nullptr) rig.see(c.snapshot);
        if (c.battle_age_ms >= 0) rig.engine.battle_at = rig.time - c.battle_age_ms;
        EXPECT_EQ(rig.engine.battle_just_ended(), c.ended) << (c.snapshot ? c.snapshot : "none") << " " << c.battle_age_ms;
    }
}

}  // namespace
}  // namespace pimlet
