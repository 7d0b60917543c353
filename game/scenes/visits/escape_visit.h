#pragma once

// The visit of the office escape game: the shared conversation and recorded lines of a web-game visit,
// but no departure line, arrival section or event notes; it follows the office's result and writes
// its own return summary.

#include "game/scenes/visits/game_visit.h"

namespace pimlet::game {

class EscapeVisit : public GameVisit {
public:
    EscapeVisit(MemoryStore& store, VisitHooks hooks);

    std::string arrival_section() override { return ""; }
    std::optional<Departure> start(const nlohmann::ordered_json& snapshot) override;
    void update(const nlohmann::ordered_json& snapshot) override;
    void on_event(const nlohmann::ordered_json&) override {}
    std::optional<nlohmann::ordered_json> finish(bool quiet) override;

    nlohmann::ordered_json office_result;
    nlohmann::ordered_json before_game_dialogue;
    bool abandoned = false;
};

}  // namespace pimlet::game
