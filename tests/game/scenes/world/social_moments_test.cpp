/*
 * Tests cover SocialMoments, which decides when the companion speaks up unprompted. It can recall
 * a fit human memory, offer an opening that suits the current area, or remark when a question it
 * asked goes unanswered. MomentsRig supplies a queue of draws that yields 0.0 once empty, a list
 * of memory records and an area, then calls memory_callback at chosen times. A first call only
 * arms the timing, later calls must respect a calm window and spacing, and at most three moments
 * come in a life. Marking an opening as a question blocks further moments until ignored_question
 * or clear_question closes it. classify_reply_to_question is tested on its own.
 */
#include "game/scenes/world/social_moments.h"

#include <deque>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

struct MomentsRig {
    std::deque<double> draws;
    // The draw queue is read through a lambda that captures this, so the rig must not be copied or
    // moved.
    SocialMoments moments{0, [this] {
                              if (draws.empty()) return 0.0;
                              const double r = draws.front();
                              draws.pop_front();
                              return r;
                          }};
    std::vector<MemoryRecord> records;
    SocialArea area{std::string("overworld"), u"the road", true};

    std::optional<SocialMoment> call(double now, bool busy = false) {
        return moments.memory_callback(now, records, busy, area);
    }
    // Builds a record with the given key, text, source, time and importance and appends it.
    void remember(const char16_t* key, std::u16string text, double at, int importance = 1,
                  const char16_t* source = u"human") {
        MemoryRecord record;
        record.key = key;
        record.text = std::move(text);
        record.source = source;
        record.at = at;
        record.importance = importance;
        records.push_back(std::move(record));
    }
};

TEST(SocialMoments, CalmWindowAndFirstMoment) {
    MomentsRig rig;
    // The first moment comes at 90000, so a call at 89999 is still too early.
    EXPECT_FALSE(rig.call(1000));
    EXPECT_FALSE(rig.call(89999));
    EXPECT_TRUE(rig.call(90000));

    MomentsRig busy;
    busy.call(1000);
    // A busy call at 100000 pushes the next moment out to 145500; 145499 is still refused.
    EXPECT_FALSE(busy.call(100000, true));
    EXPECT_FALSE(busy.call(100500));
    EXPECT_FALSE(busy.call(145499));
    EXPECT_TRUE(busy.call(145500));
}

TEST(SocialMoments, MemoryCallbackThenOpening) {
    MomentsRig rig;
    const std::u16string twenty = u"I love the sea most.";
    ASSERT_EQ(twenty.size(), 20u);
    rig.remember(u"preference:sea", twenty, 90000 - 120000 + 60000);  // two minutes old at 150,000
    // The episode memory is never recalled here; only the preference key is expected as the
    // callback.
    rig.remember(u"episode:storm", u"We got soaked in a storm.", 0);
    rig.call(100000);
    const auto first = rig.call(150000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "memory_callback");
    EXPECT_EQ(first->id, "preference:sea");
    EXPECT_EQ(first->text, u"You once told me, \u201CI love the sea most.\u201D I haven't forgotten.");
    EXPECT_EQ(first->mode, "quiet");
    // The next one is an opening, though another memory qualifies.
    const auto second = rig.call(150000 + 300000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, "social_opening");
    // Three moments in a life at most.
    EXPECT_TRUE(rig.call(150000 + 600000));
    EXPECT_FALSE(rig.call(150000 + 900000));
}

// Each memory fails one test of fitness: a question mark, pretend play, more than 140 units, fewer
// than 8 units ("seven u" is 7), an age under 120000 ms, a non-preference key, a dog source, an
// ACT: token or a line break. Each case therefore falls back to an opening.
TEST(SocialMoments, UnfitMemoriesAreNeverRecalled) {
    struct Case {
        const char16_t* key;
        std::u16string text;
        double age_ms;
        const char16_t* source;
    };
    const Case cases[] = {
        {u"preference:q", u"Do you like the sea?", 120000, u"human"},
        {u"preference:p", u"Let us pretend you are a cat", 120000, u"human"},
        {u"preference:long", std::u16string(141, u'a'), 120000, u"human"},
        {u"preference:short", u"seven u", 120000, u"human"},
        {u"preference:new", u"I love the sea most.", 60000, u"human"},
        {u"topic:sea", u"I love the sea most.", 120000, u"human"},
        {u"preference:dog", u"I love the sea most.", 120000, u"dog"},
        {u"preference:act", u"say ACT:jump now ok", 120000, u"human"},
        {u"preference:lines", u"first line\nsecond", 120000, u"human"},
    };
    for (const Case& c : cases) {
        MomentsRig rig;
        rig.remember(c.key, c.text, 200000 - c.age_ms, 1, c.source);
        rig.call(100000);
        const auto moment = rig.call(200000);
        ASSERT_TRUE(moment);
        EXPECT_EQ(moment->kind, "social_opening") << js_text::utf16_to_utf8(c.key);
    }
    // The store's own clock decides a memory's age when it differs from the game clock.
    MomentsRig wall;
    wall.remember(u"preference:sea", u"I love the sea most.", 1.7e12);
    wall.call(100000);
    // The record time and the store clock differ by 120000, which is old enough even though the
    // game clock reads 200000.
    const auto moment = wall.moments.memory_callback(200000, wall.records, false, wall.area, 1.7e12 + 120000);
    ASSERT_TRUE(moment);
    EXPECT_EQ(moment->kind, "memory_callback");
}

TEST(SocialMoments, OpeningsFollowThePlace) {
    MomentsRig rig;
    rig.area = {std::string("crypt"), u"The Flooded Gallery", true};
    rig.call(0);
    std::vector<std::string> ids;
    double now = 90000;
    for (int i = 0; i < 3; ++i) {
        const auto moment = rig.call(now);
        ASSERT_TRUE(moment);
        ids.push_back(moment->id);
        now += 300000;
    }
    // Openings in the Flooded Gallery come in this order, 300000 ms apart, before falling back to
    // road_curiosity.
    EXPECT_EQ(ids, (std::vector<std::string>{"gallery_wading", "gallery_passage", "road_curiosity"}));

    struct Case {
        SocialArea area;
        const char* first;
    };
    // The area kind and place name choose the first opening; when the third field is false or
    // there is no kind, the road opening is used.
    const Case cases[] = {
        {{std::string("crypt"), u"a sunken cavern", true}, "cavern_depth"},
        {{std::string("crypt"), u"the stair", true}, "crypt_builders"},
        {{std::string("deep"), u"", true}, "deep_return"},
        {{std::string("overworld"), u"", true}, "road_open_route"},
        {{std::string("town"), u"", true}, "road_curiosity"},
        {{std::string("deep"), u"", false}, "road_curiosity"},
        {{std::nullopt, u"", true}, "road_curiosity"},
    };
    for (const Case& c : cases) {
        MomentsRig place;
        place.area = c.area;
        place.call(0);
        const auto moment = place.call(90000);
        ASSERT_TRUE(moment);
        EXPECT_EQ(moment->id, c.first);
    }
}

TEST(SocialMoments, AskedQuestionAndTheIgnoredRemark) {
    struct Case {
        double spoke_after_ms;
        bool busy;
        bool remark;
        bool closed;
    };
    // A reply 25000 ms after the question draws the remark and closes it, and so does waiting
    // 61000 ms, which gives no remark. At 19000 ms or while busy the question stays open, so the
    // check 30000 ms after the question still yields a remark.
    const Case cases[] = {
        {25000, false, true, true}, {19000, false, false, false}, {25000, true, false, false},
        {61000, false, false, true},
    };
    for (const Case& c : cases) {
        MomentsRig rig;
        rig.call(0);
        const auto opening = rig.call(90000);
        ASSERT_TRUE(opening);
        rig.moments.mark_social_opening(*opening, 91000);
        // While a question is open, no moment is offered even long after.
        EXPECT_FALSE(rig.call(600000)) << "no moment while a question is open";
        rig.draws = {0, 0.7};
        const auto remark = rig.moments.ignored_question(91000 + c.spoke_after_ms, c.busy, true);
        EXPECT_EQ(remark.has_value(), c.remark) << c.spoke_after_ms;
        if (remark) {
            EXPECT_EQ(remark->kind, "ignored_question");
            EXPECT_EQ(remark->id, opening->id);
            EXPECT_EQ(remark->text, u"I ask one honest question and get scenery back.");
        }
        // Closed for good: no later remark even when asked again.
        const bool later = rig.moments.ignored_question(91000 + 30000, false, true).has_value();
        EXPECT_EQ(later, !c.closed) << c.spoke_after_ms;
    }
    // Only openings are marked; clearing reopens the moments.
    MomentsRig rig;
    rig.remember(u"preference:sea", u"I love the sea most.", 0);
    rig.call(0);
    const auto memory = rig.call(100000);
    ASSERT_TRUE(memory);
    // Marking a memory callback opens no question; only an opening does, recording the time it was
    // asked.
    rig.moments.mark_social_opening(*memory, 100000);
    EXPECT_FALSE(rig.moments.asked_question());
    const auto opening = rig.call(400000);
    ASSERT_TRUE(opening);
    rig.moments.mark_social_opening(*opening, 400000);
    EXPECT_EQ(rig.moments.asked_question()->asked_at, 400000);
    EXPECT_FALSE(rig.call(800000));
    rig.moments.clear_question();
    EXPECT_TRUE(rig.call(800000));
}

TEST(SocialMoments, EmptyRandomSourceIsAProgrammingError) {
    SocialMoments moments(0, nullptr);
    const SocialArea area{std::string("overworld"), u"", true};
    // The first call only arms the timing and needs no draw; the next call needs one and throws.
    moments.memory_callback(0, {}, false, area);
    EXPECT_THROW(moments.memory_callback(90000, {}, false, area), std::bad_function_call);
}

TEST(SocialMoments, AnswersToAQuestion) {
    struct Case {
        const char16_t* words;
        bool answer;
    };
    const Case cases[] = {
        {u"the sea", true},          {u"  the sea  ", true},        {u"sea", false},
        {u"what about you", false},  {u"why?", false},              {u"not sure", false},
        {u"I do not know.", false},  {u"hang on, what", false},     {u"Wait! why", false},
        {u"whatever you like", true}, {u"I don't know the way", true}, {u"not sure!!", false},
        {u"Maybe later.", false},    {u"\u00e9t\u00e9 chaud", true}, {u"...", false},
        {u"", false},                {u"dogs and cats?", false},    {u"42 7", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_reply_to_question(c.words), c.answer) << js_text::utf16_to_utf8(c.words);
    }
}

}  // namespace
}  // namespace pimlet::game
