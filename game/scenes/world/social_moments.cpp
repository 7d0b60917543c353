/*
 * Decides when the companion makes a small social moment and what it says. memory_callback is
 * polled. It stays silent until 90 s after construction, until 45 s pass with no busy call, and
 * while three moments have already been made. When allowed, it prefers a recalled line the human
 * once said and otherwise asks a question that fits the area. made then marks the moment's id as
 * used and schedules the next moment 180 s plus a random share of 120 s later. After
 * mark_social_opening stores an asked question, memory_callback stays silent until clear_question,
 * and ignored_question may remark if the human speaks past the question.
 */
#include "game/scenes/world/social_moments.h"

#include <cmath>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// A cap on moments per object, counting both made moments and ignored-question remarks.
constexpr int moment_limit = 3;
constexpr double first_moment_ms = 90000;
constexpr double calm_needed_ms = 45000;
constexpr double min_memory_age_ms = 90000;
constexpr double question_patience_ms = 20000;
constexpr double question_given_up_ms = 60000;

// Each Rule is built once, on the first call, and reused afterwards.
const js_text::Rule& unsafe_memory_rule() {
    // Memory text is the human's own words: anything that reads like markup, a question or an
    // instruction to the model stays out of the companion's mouth.
    static const js_text::Rule rule(u"[\\r\\n<>?]|\\b(?:ACT:|instructions?|pretend|imagine|suppose)\\b", true, false);
    return rule;
}

const js_text::Rule& gallery_rule() {
    static const js_text::Rule rule(u"flooded gallery", true, false);
    return rule;
}

const js_text::Rule& cavern_rule() {
    static const js_text::Rule rule(u"sunken cavern|cavern chest", true, false);
    return rule;
}

// Gives an empty key unless there is a scene with a cell id. A crypt location is split into
// "gallery" or "cavern", with gallery checked first. Cells other than crypt, deep and overworld
// give an empty key, which leaves only the general openings.
std::string area_key(const SocialArea& area) {
    if (!area.has_scene || !area.cell_id) return "";
    const std::string& cell = *area.cell_id;
    if (cell == "crypt") {
        if (gallery_rule().test(area.location)) return "gallery";
        if (cavern_rule().test(area.location)) return "cavern";
        return "crypt";
    }
    if (cell == "deep" || cell == "overworld") return cell;
    return "";
}

// Only these kinds of memory key can be recalled.
bool has_memory_prefix(std::u16string_view key) {
    return key.starts_with(u"preference:") || key.starts_with(u"episode:") || key.starts_with(u"human:learning:");
}

// Maps r to floor(size * r). For example, size 3 and r = 0.7 give 2. An out-of-range or NaN r
// falls back to 0, which callers rely on only with a non-empty list.
std::size_t pick(std::size_t size, double r) {
    const double index = std::floor(static_cast<double>(size) * r);
    return index >= 0 && index < static_cast<double>(size) ? static_cast<std::size_t>(index) : 0;
}

}  // namespace

// Each id also goes into used_ once asked, so every question comes up at most once per object.
const std::vector<SocialOpening>& social_openings() {
    static const std::vector<SocialOpening> rows{
        {"road_curiosity", "", "What keeps you exploring? Curiosity, treasure, or sheer bloody stubbornness?"},
        {"road_closed_doors", "", "Do you ever leave a closed door alone, or is that asking too much?"},
        {"road_reward", "", "What's your idea of a decent reward for all this walking?"},
        {"road_company", "", "Be honest. Is wandering with me an improvement on wandering alone?"},
        {"road_ruins", "", "What would you look for first in an old ruin: treasure, answers, or the way out?"},
        {"road_discovery", "", "What's the strangest thing you've ever found while wandering?"},
        {"road_direction", "", "Would you rather know what's ahead, or have the pleasure of being surprised?"},
        {"road_rest", "", "Where would you take us for a proper rest? Somewhere with food would strengthen your case."},
        {"road_restraint", "", "What would you leave untouched, even if it were valuable?"},
        {"road_companion", "", "You've got a demon for company. What would make this a better walk?"},
        {"road_open_route", "overworld",
         "Do you prefer a road that leads somewhere, or one that gives you an excuse to wander?"},
        {"road_detour", "overworld", "What would tempt you off the path?"},
        {"road_shelter", "overworld", "Are you happier out in the open, or with a roof over your head?"},
        {"road_return_company", "overworld", "After this, would you rather go somewhere quiet or somewhere crowded?"},
        {"crypt_builders", "crypt",
         "Would you rather know who built this place, or why anyone thought it was a good idea?"},
        {"crypt_curiosity", "crypt", "Anything down here you wish you understood?"},
        {"crypt_remembrance", "crypt",
         "Would you want your name carved in stone? I'd rather someone remembered my company."},
        {"crypt_treasure", "crypt", "If we found something valuable down here, would you wonder who it belonged to?"},
        {"gallery_wading", "gallery", "Would you wade through water for a secret, or would dry feet win?"},
        {"gallery_passage", "gallery", "Would you rather know where this water comes from, or where it leads?"},
        {"cavern_depth", "cavern", "Would you have come this far underground alone?"},
        {"cavern_sky", "cavern", "What would you miss first if you had to live underground? I'm rather fond of the sky."},
        {"deep_return", "deep", "What would you want waiting for you back on the surface?"},
        {"deep_limits", "deep", "Is there a point where you'd decide you've gone far enough?"},
    };
    return rows;
}

const std::vector<std::u16string>& ignored_question_lines() {
    static const std::vector<std::u16string> lines{u"You're ignoring me, huh?", u"Not even a grunt. Charming.",
                                                   u"I ask one honest question and get scenery back."};
    return lines;
}

SocialMoments::SocialMoments(double now, std::function<double()> random)
    : next_time_(now + first_moment_ms), random_(std::move(random)) {}

// Besides scheduling, the id goes into used_ so it is not picked again, and the kind is remembered
// to stop two memory callbacks in a row.
void SocialMoments::made(const SocialMoment& moment, double now) {
    used_.insert(moment.id);
    ++count_;
    last_kind_ = moment.kind;
    next_time_ = now + 180000 + random_() * 120000;
}

std::optional<SocialMoment> SocialMoments::memory_callback(double now, const std::vector<MemoryRecord>& records,
                                                           bool busy, const SocialArea& area,
                                                           std::optional<double> memory_now) {
    // A busy call resets the calm window, so the 45 s count starts again at the next quiet call.
    if (busy) {
        started_ = false;
        return std::nullopt;
    }
    if (!started_) {
        calm_start_ = now;
        started_ = true;
    }
    // opened_ keeps moments back while an asked question is still pending.
    if (now < next_time_ || now - calm_start_ < calm_needed_ms || count_ >= moment_limit || opened_)
        return std::nullopt;

    // One candidate per key, the latest record in the place of the key's first appearance.
    std::vector<const MemoryRecord*> candidates;
    for (const MemoryRecord& record : records) {
        // Only memories from the human are considered.
        if (record.source != u"human") continue;
        bool replaced = false;
        for (const MemoryRecord*& kept : candidates) {
            if (kept->key == record.key) {
                kept = &record;
                replaced = true;
                break;
            }
        }
        if (!replaced) candidates.push_back(&record);
    }
    const double memory_clock = memory_now.value_or(now);
    const MemoryRecord* memory = nullptr;
    for (const MemoryRecord* record : candidates) {
        // used_ holds the UTF-8 form of the key, so a recalled memory is never recalled again.
        if (used_.contains(js_text::utf16_to_utf8(record->key)) || !has_memory_prefix(record->key)) continue;
        // The record must be at least 90 s old on the memory clock. A NaN time fails the negated
        // test and is skipped.
        if (!(record->at <= memory_clock - min_memory_age_ms)) continue;
        // The text must be 8 to 140 UTF-16 units long and must not match the unsafe rule.
        if (record->text.size() < 8 || record->text.size() > 140 || unsafe_memory_rule().test(record->text)) continue;
        // Importance must be strictly higher to win, so ties keep the candidate that came earlier.
        if (memory == nullptr || record->importance > memory->importance) memory = record;
    }

    const std::string place = area_key(area);
    std::vector<const SocialOpening*> general;
    std::vector<const SocialOpening*> local;
    for (const SocialOpening& row : social_openings()) {
        if (used_.contains(row.id)) continue;
        // An empty area makes a question general. An area-bound question is kept only when its
        // area matches the current key.
        if (*row.area == '\0') general.push_back(&row);
        else if (!place.empty() && place == row.area) local.push_back(&row);
    }
    // Area questions are preferred. General ones are used only when no unused local question
    // remains.
    const std::vector<const SocialOpening*>& openings = local.empty() ? general : local;

    SocialMoment moment;
    // A usable memory wins unless the previous moment was also a memory callback. In that case a
    // question is asked instead.
    if (memory != nullptr && last_kind_ != "memory_callback") {
        moment.kind = "memory_callback";
        moment.id = js_text::utf16_to_utf8(memory->key);
        moment.text = u"You once told me, \u201C" + memory->text + u"\u201D I haven't forgotten.";
    } else if (!openings.empty()) {
        const SocialOpening& row = *openings[pick(openings.size(), random_())];
        moment.kind = "social_opening";
        moment.id = row.id;
        moment.text = js_text::utf8_to_utf16(row.question);
    } else {
        // When there is nothing to say, nothing is recorded and the schedule stays as it was.
        return std::nullopt;
    }
    made(moment, now);
    return moment;
}

// Only a spoken question counts. Its asked_at is the time it was spoken, which is what
// ignored_question measures from.
void SocialMoments::mark_social_opening(const SocialMoment& moment, double spoken_at) {
    if (moment.kind != "social_opening") return;
    opened_ = true;
    asked_question_ = moment;
    asked_question_->asked_at = spoken_at;
}

// Once this remarks or gives up, closed_ stays set, and the shown code never clears it.
std::optional<SocialMoment> SocialMoments::ignored_question(double now, bool busy, bool spoke) {
    if (!asked_question_ || closed_ || count_ >= moment_limit) return std::nullopt;
    const double waited = now - asked_question_->asked_at;
    // After 60 s the question is dropped without a remark.
    if (waited > question_given_up_ms) {
        closed_ = true;
        return std::nullopt;
    }
    // The remark comes only between 20 and 60 s after asking, after the human has spoken and while
    // not busy. For example, speech at 25 s triggers it.
    if (busy || !spoke || waited < question_patience_ms) return std::nullopt;
    closed_ = true;
    ++count_;
    // Counts toward the limit and reschedules in the same way as made. The id is already in used_
    // from the question.
    next_time_ = now + 180000 + random_() * 120000;
    SocialMoment moment;
    moment.kind = "ignored_question";
    moment.id = asked_question_->id;
    moment.text = ignored_question_lines()[pick(ignored_question_lines().size(), random_())];
    return moment;
}

void SocialMoments::clear_question() {
    opened_ = false;
    asked_question_.reset();
}

// An answer needs at least two letter or number words, no "?", no leading question word and no
// shrugging phrase. For example, "by the sea" gives true, "no idea" gives false as a decline, and
// "yes" gives false as one word.
bool classify_reply_to_question(std::u16string_view words) {
    static const js_text::Rule word_rule(u"[\\p{L}\\p{N}]+", false, true);
    static const js_text::Rule question_rule(
        u"^(?:(?:wait|hang on|hold on)[, .!]+)?(?:what|why|where|when|who|how|which|can|could|would|should|do|does|"
        u"did|is|are|was|were)\\b",
        true, false);
    static const js_text::Rule decline_rule(
        u"^(?:i (?:do not|don't|dont) know|not (?:now|sure|really)|no (?:idea|thanks)|never mind|forget it|"
        u"maybe later)[.!]*\\z",
        true, false);
    const std::u16string_view text = js_text::trim_view(words);
    int count = 0;
    std::size_t from = 0;
    // Counts only up to two words. An empty match moves on by one unit so the scan cannot stall.
    while (count < 2 && from <= text.size()) {
        const js_text::Match found = word_rule.match(text, from);
        if (!found.matched) break;
        ++count;
        const auto [start, end] = found.groups[0];
        from = end > start ? end : start + 1;
    }
    if (count < 2) return false;
    if (text.find(u'?') != std::u16string_view::npos) return false;
    return !question_rule.test(text) && !decline_rule.test(text);
}

}  // namespace pimlet::game
