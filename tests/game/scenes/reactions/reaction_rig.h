#pragma once

// A reaction engine on a hand-set clock and scripted random draws, fed snapshots, events and
// speaking ticks the way the web-game runtime feeds it.

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "game/scenes/reactions/game_reactions.h"
#include "tests/support/world_snapshot_builder.h"

namespace pimlet::test {

struct ReactionRig {
    using Json = nlohmann::ordered_json;

    double time = 1000000;
    std::deque<double> draws;
    GameReactions engine{[this] { return time; },
                         [this] {
                             if (draws.empty()) return 0.0;
                             const double r = draws.front();
                             draws.pop_front();
                             return r;
                         }};

    void see(const WorldSnapshotBuilder& world) { engine.observe(world.share()); }
    bool event(const char* text) {
        const Json parsed = Json::parse(text);
        return engine.on_game_event(&parsed);
    }
    Json tick(bool preempt = false) {
        Json out;
        engine.take_line(out, preempt);
        return out;
    }
    std::string held() const {
        return engine.held_candidate.is_null() ? "" : engine.held_candidate.at("kind").get<std::string>();
    }
    void after(double ms) { time += ms; }
};

}  // namespace pimlet::test
