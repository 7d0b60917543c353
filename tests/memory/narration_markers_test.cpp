/*
 * Tests narration_markers, which compares a proposed text with the current one and returns a JSON
 * array of kind and detail. It reports episode wording, quoted dialogue and capitalised evidence
 * names, but only in sentences the proposal adds. Shortening or dropping sentences reports
 * nothing. A name in the own-name list passed last is not reported as an evidence name.
 */
#include "memory/narration_markers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

EvidenceItem item(std::u16string text) {
  EvidenceItem e;
  e.id = u"x";
  e.text = std::move(text);
  return e;
}

// The current text every case is compared against.
const std::u16string kCurrent = u"He is proud. He hides it.";

TEST(NarrationMarkers, FindsWhatTheAddedSentencesRetell) {
  struct Case {
    const char* name;
    std::u16string proposed;
    std::vector<EvidenceItem> evidence;
    const char* markers;
  };
  const std::vector<EvidenceItem> lake = {item(u"The human threw the ball at the Lake.")};
  // "was left" counts only when not followed by "of", and a quote needs four letters ("woof" but
  // not "arf"). Two 's words are not a quote, though a span between plain apostrophes is. An
  // evidence name counts only with its capital and is reported lowercased. Markers come out in the
  // fixed order episode, quote, entity.
  const Case cases[] = {
      {"unchanged", kCurrent, {}, "[]"},
      {"only shortened, phrases and all", u"He is proud.", {}, "[]"},
      {"dropped sentence that narrates", u"He hides it.", {}, "[]"},
      {"yesterday as written", kCurrent + u" Yesterday he sulked.", {},
       R"([{"kind":"episode_marker","detail":"Yesterday"}])"},
      {"once she", kCurrent + u" He sulks once she leaves.", {},
       R"([{"kind":"episode_marker","detail":"once she"}])"},
      {"once, she", kCurrent + u" He sulks once, she said.", {},
       R"([{"kind":"episode_marker","detail":"once, she"}])"},
      {"was left of", kCurrent + u" The bowl was left of the tree.", {}, "[]"},
      {"was left behind", kCurrent + u" He was left behind.", {},
       R"([{"kind":"episode_marker","detail":"was left"}])"},
      {"quote of three", kCurrent + u" He says \"arf\" often.", {}, "[]"},
      {"quote of four", kCurrent + u" He says \"woof\" often.", {}, R"([{"kind":"quoted_dialogue","detail":""}])"},
      {"two 's words far apart", kCurrent + u" The dog's pride is the cat's envy.", {}, "[]"},
      {"two plain apostrophes far apart", kCurrent + u" He says 'go away now' often.", {},
       R"([{"kind":"quoted_dialogue","detail":""}])"},
      {"evidence name with its capital", kCurrent + u" He loves the Lake.", lake,
       R"([{"kind":"evidence_entity","detail":"lake"}])"},
      {"evidence name written small", kCurrent + u" He loves the lake.", lake, "[]"},
      {"own name", kCurrent + u" Pimlet loves it.", {item(u"x Pimlet sat.")}, "[]"},
      {"all three, fixed order", u"He loves the Lake. \"Woof woof\" that night.", lake,
       R"([{"kind":"episode_marker","detail":"that night"},{"kind":"quoted_dialogue","detail":""},)"
       R"({"kind":"evidence_entity","detail":"lake"}])"},
      {"quote across two added sentences", kCurrent + u" He barks \"Go. Now\" twice.", {},
       R"([{"kind":"quoted_dialogue","detail":""}])"},
  };
  for (const Case& c : cases) {
    const Json markers = narration_markers(c.proposed, kCurrent, c.evidence, {u"Pimlet"});
    EXPECT_EQ(markers, Json::parse(c.markers)) << c.name << ": " << markers.dump();
  }
}

}  // namespace
}  // namespace pimlet
