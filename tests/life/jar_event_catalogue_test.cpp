/*
 * Checks the event catalogue lookup. Each listed kind maps to one row of settings: whether it is
 * speakable, whether it interrupts, its repeat window, group name, lifetime and priority. A kind
 * missing from the catalogue gets a single shared default row. The file also checks which kinds
 * count as object interactions.
 */
#include "life/jar_event_catalogue.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet {
namespace {

TEST(JarEventCatalogue, RowsAndDefault) {
  struct Case {
    std::u16string kind;
    bool speakable, interrupts;
    double window;
    std::u16string name;
    double lifetime;
    int priority;
  };
  // Each row gives the expected settings for a kind. The last three rows show the default:
  // speakable, not interrupting, a 10000 window, an empty name, a 30000 lifetime and priority 1.
  const Case cases[] = {
      {u"image.ready", true, false, 15000, u"picture", 60000, 2},
      {u"touch.slapped", true, true, 6000, u"touch-slap", 15000, 3},
      {u"sound.bark", true, false, 32000, u"nearby-animal", 10000, 1},
      {u"sound.meow", true, false, 32000, u"nearby-animal", 10000, 1},
      {u"social.quiet", true, false, 170000, u"attention", 10000, 0},
      {u"ball.kicked", true, false, 4000, u"ball-motion", 20000, 2},
      {u"meal.comment", true, false, 120000, u"meal-comment", 30000, 1},
      {u"action.rejected", true, false, 0, u"action-failure", 15000, 3},
      {u"music.stopped", false, false, 10000, u"", 30000, 1},
      // Not in the catalogue: exact comparison, so another case or a near kind gets the default.
      {u"Ball.Kicked", true, false, 10000, u"", 30000, 1},
      {u"sound.snap", true, false, 10000, u"", 30000, 1},
      {u"", true, false, 10000, u"", 30000, 1},
  };
  for (const Case& c : cases) {
    const JarEventInfo& info = jar_event_info(c.kind);
    // The UTF-8 copy of the kind is used only to label a failing expectation.
    const std::string kind = js_text::to_utf8(c.kind);
    EXPECT_EQ(info.speakable, c.speakable) << kind;
    EXPECT_EQ(info.interrupts, c.interrupts) << kind;
    EXPECT_EQ(info.repeat_window, c.window) << kind;
    EXPECT_EQ(info.name, c.name) << kind;
    EXPECT_EQ(info.lifetime, c.lifetime) << kind;
    EXPECT_EQ(info.priority, c.priority) << kind;
  }
  // Comparing addresses shows that unknown kinds get the same default object, not equal copies of
  // it.
  EXPECT_EQ(&jar_event_info(u"Ball.Kicked"), &jar_event_info(u"nothing.known"));

  for (const char16_t* kind : {u"ball.kicked", u"snack.thrown", u"bowl.filled"}) EXPECT_TRUE(is_object_interaction(kind));
  // A shared prefix such as ball. is not enough, and case must match exactly.
  for (const char16_t* kind : {u"ball.followup", u"ball.settled", u"Ball.kicked", u""}) {
    EXPECT_FALSE(is_object_interaction(kind));
  }
}

}  // namespace
}  // namespace pimlet
