#pragma once

// The companion's trip out of his jar into the web game and back: the conversation handed over, the
// departure line, how the arrival is going, what happened on the way (notes, places, a boss, a
// trophy) and the summary the jar greets the human with on his return. Transport thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet {
class MemoryStore;
}

namespace pimlet::game {

struct VisitHooks {
    std::function<double()> now;     // the game host's clock, ms; empty reads as 0
    std::function<double()> random;  // uniform in [0, 1); empty reads as 0
    nlohmann::ordered_json recent;   // the jar conversation before the handoff, oldest first
};

struct Departure {
    std::string kind;
    std::string line;
    std::string mood;
};

struct BossRecord {
    int rank = 0;  // 1 faced, 2 defeated
    std::string text;
};

// Length of UTF-8 text in UTF-16 units.
std::size_t text_units(std::string_view text);
// The longest prefix of whole characters of at most this many UTF-16 units.
std::string cut_to_units(std::string_view text, std::size_t units);
// Empty or JavaScript white space only.
bool is_blank(std::string_view text);
// Falsy values give ""; others their String() form, CR/LF/"<"/">" as spaces, cut to 70 units.
std::string field_text(const nlohmann::ordered_json* value);
// A JSON string literal of UTF-8 text, control bytes escaped, everything else byte for byte.
std::string quote_json_text(std::string_view text);

class GameVisit {
public:
    GameVisit(MemoryStore& store, VisitHooks hooks);
    virtual ~GameVisit();
    GameVisit(const GameVisit&) = delete;
    GameVisit& operator=(const GameVisit&) = delete;

    virtual std::string arrival_section();
    virtual std::optional<Departure> start(const nlohmann::ordered_json& snapshot);
    virtual void update(const nlohmann::ordered_json& snapshot);
    virtual void on_event(const nlohmann::ordered_json& event);
    virtual std::optional<nlohmann::ordered_json> finish(bool quiet);

    void record_line(std::string_view role, std::string_view text, std::optional<std::string_view> key = std::nullopt);
    void note_place(const nlohmann::ordered_json* value);

    bool answered = false;
    MemoryStore& store;
    VisitHooks hooks;
    double start_ms = 0;
    bool started = false;
    std::vector<std::pair<std::string, std::string>> notes;
    std::vector<std::string> place_names;
    std::vector<std::string> place_keys;
    bool human_spoke = false;
    bool trip_before = false;
    bool departure_heard = false;
    bool betrayed = false;
    bool fatal = false;
    bool strained = false;
    std::optional<std::string> departure_line;
    std::optional<std::string> trophy;
    std::optional<BossRecord> boss;
    std::string location;
    std::string handoff_block;
    std::vector<nlohmann::ordered_json> shared_conversation;

protected:
    double now() const { return hooks.now ? hooks.now() : 0.0; }
    double draw() const { return hooks.random ? hooks.random() : 0.0; }
    const std::string* note(std::string_view key) const;
    void set_note(std::string_view key, std::string text);
    void remove_note(std::string_view key);

private:
    void betrayal(const nlohmann::ordered_json& event, std::string_view type);
    void record_boss(const nlohmann::ordered_json& event, std::string_view type);
    void note_loot(const nlohmann::ordered_json& event);
};

}  // namespace pimlet::game
