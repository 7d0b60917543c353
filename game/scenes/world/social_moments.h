#pragma once

// Small social moments of a web-game visit: now and then, when things are calm, the companion recalls
// something the human once told it or asks a light question that fits the place, and remarks on it
// when the human talks past the question. One per web-game runtime, on its thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "memory/memory_record.h"

namespace pimlet::game {

struct SocialMoment {
    std::string kind;  // "memory_callback", "social_opening" or "ignored_question"
    std::string id;
    std::u16string text;
    std::string mode = "quiet";
    double asked_at = 0;
};

struct SocialOpening {
    const char* id;
    const char* area;  // empty: any place
    const char* question;
};

const std::vector<SocialOpening>& social_openings();
const std::vector<std::u16string>& ignored_question_lines();

// The place of the world snapshot's "scene".
struct SocialArea {
    std::optional<std::string> cell_id;
    std::u16string location;
    bool has_scene = false;
};

class SocialMoments {
public:
    SocialMoments(double now, std::function<double()> random);

    // memory_now: the memory store's clock at this call, the time base of the records' "at"; the
    // game clock (now) when the two are the same.
    std::optional<SocialMoment> memory_callback(double now, const std::vector<MemoryRecord>& records, bool busy,
                                                const SocialArea& area,
                                                std::optional<double> memory_now = std::nullopt);
    void mark_social_opening(const SocialMoment& moment, double spoken_at);
    std::optional<SocialMoment> ignored_question(double now, bool busy, bool spoke);
    void clear_question();
    // The runtime's reset of its turn state starts the calm window again.
    void clear_started() { started_ = false; }

    const std::optional<SocialMoment>& asked_question() const { return asked_question_; }

private:
    void made(const SocialMoment& moment, double now);

    double calm_start_ = 0;
    bool started_ = false;
    bool opened_ = false;
    bool closed_ = false;
    std::optional<SocialMoment> asked_question_;
    std::int32_t count_ = 0;
    double next_time_;
    std::optional<std::string> last_kind_;
    std::function<double()> random_;
    std::unordered_set<std::string> used_;
};

// Whether the human's words answer the companion's question (not a question back, not a shrug).
bool classify_reply_to_question(std::u16string_view words);

}  // namespace pimlet::game
