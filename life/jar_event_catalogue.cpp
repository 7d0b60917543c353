/*
 * Maps each jar event kind to how the companion treats it, through a fixed table searched in
 * order. jar_event_info returns a reference into that table, or to a default for kinds it lacks.
 */
#include "life/jar_event_catalogue.h"

#include <array>
#include <string_view>

namespace pimlet {

namespace {

struct CatalogueRow {
  std::u16string_view kind;
  JarEventInfo info;
};

// The argument order differs from the field order: the repeat window comes before the name here.
constexpr JarEventInfo said(std::u16string_view name, bool interrupts, double window, double lifetime, int priority) {
  return {true, interrupts, window, name, lifetime, priority};
}

// Recorded only: window, lifetime and priority never come into play.
constexpr JarEventInfo recorded = {false, false, 10000, u"", 30000, 1};

// Kinds sharing a name share a repeat group: a bark and a meow both use "nearby-animal", and
// failed and rejected actions both use "action-failure". A window of 0 lets every repeat through.
constexpr std::array<CatalogueRow, 38> kCatalogue{{
    {u"image.ready", said(u"picture", false, 15000, 60000, 2)},
    {u"ribbon.offered", said(u"ribbon", false, 20000, 15000, 1)},
    {u"ribbon.withdrawn", recorded},
    {u"snack.thrown", said(u"snack", false, 10000, 15000, 1)},
    {u"bowl.filled", said(u"bowl", false, 10000, 60000, 1)},
    {u"shadow.revealed", recorded},
    {u"touch.stroked", said(u"touch-stroke", true, 20000, 15000, 1)},
    {u"touch.slapped", said(u"touch-slap", true, 6000, 15000, 3)},
    {u"sound.whistle", said(u"whistle", false, 12000, 10000, 2)},
    {u"sound.clap", said(u"clap", false, 12000, 10000, 2)},
    {u"sound.burp", said(u"burp", false, 20000, 10000, 1)},
    {u"sound.siren", said(u"siren", false, 60000, 10000, 1)},
    {u"sound.bark", said(u"nearby-animal", false, 32000, 10000, 1)},
    {u"sound.meow", said(u"nearby-animal", false, 32000, 10000, 1)},
    {u"sound.fart", said(u"fart", false, 20000, 10000, 1)},
    {u"music.started", said(u"music", false, 60000, 12000, 1)},
    {u"music.stopped", recorded},
    {u"music.woke", said(u"music-wake", false, 0, 10000, 2)},
    {u"sound.woke", said(u"sound-wake", false, 0, 10000, 2)},
    {u"sleep.announce", said(u"sleep-announcement", false, 60000, 8000, 1)},
    {u"meal.comment", said(u"meal-comment", false, 120000, 30000, 1)},
    {u"meal.finished", recorded},
    {u"balloon.popped", said(u"balloon-pop", true, 0, 15000, 3)},
    {u"fart.comment", said(u"fart-comment", false, 480000, 30000, 1)},
    {u"human.returned", said(u"return", false, 300000, 60000, 2)},
    {u"social.quiet", said(u"attention", false, 170000, 10000, 0)},
    {u"idle.opportunity", said(u"idle", false, 35000, 8000, 0)},
    {u"ball.kicked", said(u"ball-motion", false, 4000, 20000, 2)},
    {u"ball.followup", said(u"ball-followup", false, 10000, 20000, 0)},
    {u"lighting.changed", said(u"lighting", false, 10000, 15000, 1)},
    {u"ball.settled", recorded},
    {u"world.notice", said(u"ambient", false, 30000, 30000, 1)},
    {u"action.started", recorded},
    {u"action.queued", recorded},
    {u"action.completed", recorded},
    {u"action.cancelled", recorded},
    {u"action.failed", said(u"action-failure", false, 0, 15000, 3)},
    {u"action.rejected", said(u"action-failure", false, 0, 15000, 3)},
}};

// Kinds not in the table are speakable, with an empty group name.
constexpr JarEventInfo kDefaultInfo = said(u"", false, 10000, 30000, 1);

}  // namespace

// A linear search with exact, case-sensitive comparison; the first row of a kind wins.
const JarEventInfo& jar_event_info(std::u16string_view kind) {
  for (const CatalogueRow& row : kCatalogue) {
    if (row.kind == kind) return row.info;
  }
  return kDefaultInfo;
}

// Only these three kinds count; other table kinds, such as ribbon.offered, do not.
bool is_object_interaction(std::u16string_view kind) {
  return kind == u"ball.kicked" || kind == u"snack.thrown" || kind == u"bowl.filled";
}

}  // namespace pimlet
