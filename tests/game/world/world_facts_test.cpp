/*
 * Checks the readers that turn loosely typed snapshot values into facts: names and place form ids,
 * weather words, game time and background tags. Further readers build menu flags, clipped texts,
 * the dialogue block, player distance and tag lookups. Values are turned into text the way
 * JavaScript does, so an object reads as "[object Object]" and an array as a comma list. Each
 * group parses a table of JSON text and compares UTF-8 or JSON results.
 */
#include "game/world/world_facts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const char* text) { return parse_json<Json>(text); }
std::string utf8(const std::u16string& text) { return js_text::to_utf8(text); }

TEST(WorldFacts, NamesAndPlaces) {
  struct Name {
    const char* json;
    const char* clean;
    const char* display;  // with fallback "Somewhere"
  };
  // clean_name turns runs of underscores, hyphens and whitespace into single spaces and trims.
  // Hex-like ids such as "0000001A" and "cell:" ids clean to "". display_name tries an object's
  // name, displayName, label and editorId in turn and takes the first that cleans to non-empty
  // text. A number reads as its digits, and the fallback is used when nothing remains.
  const Name names[] = {
      {R"("Old_Mill  Road")", "Old Mill Road", "Old Mill Road"},
      {R"("--")", "", "Somewhere"},
      {R"(" a-_b\t\nc ")", "a b c", "a b c"},
      {R"("0000001A")", "", "Somewhere"},
      {R"("cell:00abcdef")", "", "Somewhere"},
      {R"({"name": "0000001A", "displayName": "Old_Mill  Road"})", "[object Object]", "Old Mill Road"},
      {R"({"label": "", "editorId": "RiverwoodInn"})", "[object Object]", "RiverwoodInn"},
      {R"({"name": 42})", "[object Object]", "42"},
      {R"({"other": "x"})", "[object Object]", "Somewhere"},
      // An empty object names nothing, like an object without name members.
      {"{}", "[object Object]", "Somewhere"},
      {"[]", "", "Somewhere"},
      {R"(["North", "Gate"])", "North,Gate", "North,Gate"},
      {"12", "12", "12"},
      {"null", "", "Somewhere"},
  };
  for (const Name& n : names) {
    const Json value = parse(n.json);
    EXPECT_EQ(utf8(clean_name(&value)), n.clean) << n.json;
    EXPECT_EQ(utf8(display_name(&value, u"Somewhere")), n.display) << n.json;
  }
  EXPECT_EQ(utf8(display_name(nullptr, u"Somewhere")), "Somewhere");

  struct Place {
    const char* place;
    const char* id;
    const char* expected;
  };
  // A "cell:" place string or an object's formId supplies the id, written as eight uppercase hex
  // digits. A plain place string falls through to the id argument, as does a null place. An object
  // place without formId gives "" even with an id present.
  const Place places[] = {
      {R"j("Riverside (0x0000001a)")j", R"("0x00000BEE")", "00000BEE"},
      {R"("cell:0001a26f")", R"("0x00000BEE")", "0001A26F"},
      {R"({"name": "Riverside"})", R"("0x00000BEE")", ""},
      {R"({"formId": "0x0001a26f"})", "null", "0001A26F"},
      {"null", R"("ref:0x00abcdef")", "00ABCDEF"},
      {"null", "null", ""},
      {"[]", "true", ""},
  };
  for (const Place& p : places) {
    const Json place = parse(p.place);
    const Json id = parse(p.id);
    EXPECT_EQ(utf8(place_form_id(&place, &id)), p.expected) << p.place << " / " << p.id;
  }
  EXPECT_EQ(utf8(place_form_id(nullptr, nullptr)), "");
}

TEST(WorldFacts, WeatherAndTime) {
  struct Weather {
    const char* json;
    const char* expected;
  };
  // A string weather is trimmed and kept. For objects, kind is read before name, and "NONE",
  // "Unknown" and "interior" count as no weather. Only then are the flags read: only a real true
  // counts, and rain is checked before snow. A number name reads as its digits, while a bare array
  // or number gives "".
  const Weather weathers[] = {
      {R"(" Exterior ")", "Exterior"},
      {R"({"name": "Exterior", "kind": "Rain"})", "Rain"},
      {R"({"name": "interior", "isSnowing": true})", "snow"},
      {R"({"isRaining": "true"})", ""},
      {R"({"isRaining": true, "isSnowing": true})", "rain"},
      {R"({"name": "NONE", "kind": "Unknown", "isRaining": 1})", ""},
      {R"({"name": "Storm", "isRaining": true})", "Storm"},
      {R"({"name": 7})", "7"},
      {"[]", ""},
      {"42", ""},
      {"null", ""},
  };
  for (const Weather& w : weathers) {
    const Json value = parse(w.json);
    EXPECT_EQ(utf8(weather_word(&value)), w.expected) << w.json;
  }
  EXPECT_EQ(utf8(weather_word(nullptr)), "");

  struct Time {
    const char* json;
    double expected;
  };
  // Time is hour plus day×24 plus month×31×24 plus year×12×31×24; year 1 gives 12×31×24 = 8928,
  // and month 2 with hour 7 gives 1495. Parts that are not finite ("x", "Infinity") count as 0.
  // With no hour member the result is 0 even when a day is set, while a null hour counts as 0. A
  // "NaN" hour makes the whole time 0.
  const Time times[] = {
      {R"({"hour": 5})", 5},
      {R"({"year": 1, "hour": 0})", 8928},
      {R"({"day": 3})", 0},
      {R"({"hour": null, "day": 1})", 24},
      {R"({"hour": "7", "day": "x", "month": "2", "year": "Infinity"})", 2 * 31 * 24 + 7},
      {R"({"hour": "NaN", "year": 3})", 0},
      {R"({"hour": [2]})", 2},
      {R"({"hour": {}})", 0},
      {"[1, 2]", 0},
      {R"("noon")", 0},
  };
  for (const Time& t : times) {
    const Json value = parse(t.json);
    EXPECT_EQ(game_time(&value), t.expected) << t.json;
  }
  EXPECT_EQ(game_time(nullptr), 0);
}

TEST(WorldFacts, BackgroundAndMenus) {
  struct Background {
    const char* json;
    const char* expected;
  };
  // Strings are split on semicolons and commas, each part is trimmed and lowercased, and
  // duplicates and blanks are dropped. At most eight parts are kept, so "i" and "j" are cut. In
  // arrays, objects give their label, or their name when the label is empty or null; numbers and
  // null are skipped.
  const Background backgrounds[] = {
      {R"("Forest; Night ,rain;forest")", R"(["forest","night","rain"])"},
      {R"("a,b,c,d,e,f,g,h,i,j")", R"(["a","b","c","d","e","f","g","h"])"},
      {R"(["A", {"label": "", "name": "Cave"}, {"name": "Cave"}, {"label": null, "name": " DARK "}, 5, null])",
       R"(["a","cave","dark"])"},
      {R"(["x", "X", " x "])", R"(["x"])"},
      {R"(";;,")", "[]"},
      {"{}", "[]"},
      {"12", "[]"},
      {"null", "[]"},
  };
  for (const Background& b : backgrounds) {
    const Json value = parse(b.json);
    EXPECT_EQ(background_list(&value), parse(b.expected)) << b.json;
  }
  EXPECT_EQ(background_list(nullptr), Json::array());

  // Only real booleans count, so "true" and 1 read as false. The modal flag is true when either
  // modalMenuOpen or isModalMenuOpen is true. The result always has the same five members in the
  // order the dump shows.
  const Json menus = parse(R"({"isGamePaused": true, "showingMenus": "true", "itemMenuOpen": 1,
                                 "modalMenuOpen": false, "isModalMenuOpen": true, "dialogueOpen": null})");
  const Json state = menu_state(&menus);
  EXPECT_EQ(state.dump(), R"({"gamePaused":true,"showingMenus":false,"itemMenuOpen":false,)"
                          R"("modalMenuOpen":true,"dialogueOpen":false})");
  const Json not_object = parse("[true]");
  // A non-object reads like a missing value, giving all five flags false.
  EXPECT_EQ(menu_state(&not_object), menu_state(nullptr));
  EXPECT_FALSE(menu_state(nullptr)["gamePaused"].get<bool>());
}

TEST(WorldFacts, ClippedTexts) {
  struct Clip {
    const char16_t* text;
    std::size_t max;
    const char16_t* expected;
  };
  // Whitespace runs collapse to one space and the text is trimmed before it is cut to max UTF-16
  // units. The cut can therefore keep a trailing space ("ab cd" at 3 gives "ab ") or split a
  // surrogate pair, leaving the high half.
  const Clip clips[] = {
      {u"  a \t\n b  ", 10, u"a b"},   {u"abcdef", 3, u"abc"}, {u"ab cd", 3, u"ab "},
      {u"a\U0001F600", 2, u"a\xD83D"}, {u"", 5, u""},
  };
  for (const Clip& c : clips) {
    const Json value = js_text::to_utf8(c.text);
    EXPECT_EQ(clipped_text(&value, c.max), c.expected) << js_text::to_utf8(c.text);
  }
  const Json number = 123456;
  // A number is turned into its text first and then clipped, so 123456 at 3 gives "123".
  EXPECT_EQ(clipped_text(&number, 3), u"123");
  EXPECT_EQ(clipped_text(nullptr, 3), u"");
}

TEST(WorldFacts, Dialogue) {
  struct Case {
    const char* dialogue;
    const char* ui;
    const char* expected;
  };
  // Options are read from options, else choices. A string gives text. An object gives an index, an
  // id taken from topicId or infoId, and its text when that is non-blank. Other elements are
  // skipped but keep their position. The block is active when options are non-empty or the UI
  // reports a real true dialogueOpen. The speaker id is stringified and the name collapsed.
  const Case cases[] = {
      {R"({"options": ["Yes", {"text": "", "topicId": 77}, 5]})", "null",
       R"({"active":true,"speaker":{"id":"","name":""},"lastNpcLine":"",)"
       R"("options":[{"index":0,"text":"Yes"},{"index":1,"id":"77"}],"selectedOption":""})"},
      {"null", R"({"dialogueOpen": true})",
       R"({"active":true,"speaker":{"id":"","name":""},"lastNpcLine":"","options":[],"selectedOption":""})"},
      {R"({"options": 0, "choices": ["a"], "speaker": {"id": 9, "name": " Lydia  Smith "},)"
       R"( "lastLine": "  Hello\n there ", "speakerName": "", "selectedOption": "a", "active": "true"})",
       R"({"dialogueOpen": "true"})",
       R"({"active":true,"speaker":{"id":"9","name":"Lydia Smith"},"lastNpcLine":"Hello there",)"
       R"("options":[{"index":0,"text":"a"}],"selectedOption":"a"})"},
      {R"({"options": [{"text": "Go", "index": "4", "id": 0, "infoId": "i1"}, {"text": "Stay", "index": "x"},)"
       R"( {"text": "Wait", "index": null}]})",
       "null",
       R"({"active":true,"speaker":{"id":"","name":""},"lastNpcLine":"",)"
       R"("options":[{"index":4,"id":"i1","text":"Go"},{"index":1,"text":"Stay"},{"index":0,"text":"Wait"}],)"
       R"("selectedOption":""})"},
      // An empty array is truthy, so it hides "choices".
      {R"({"options": [], "choices": ["a"]})", "null",
       R"({"active":false,"speaker":{"id":"","name":""},"lastNpcLine":"","options":[],"selectedOption":""})"},
      {R"({"options": "Yes", "active": 1, "speaker": "Lydia"})", "[]",
       R"({"active":false,"speaker":{"id":"","name":""},"lastNpcLine":"","options":[],"selectedOption":""})"},
  };
  for (const Case& c : cases) {
    const Json dialogue = parse(c.dialogue);
    const Json ui = parse(c.ui);
    EXPECT_EQ(dialogue_state(&dialogue, &ui).dump(), c.expected) << c.dialogue;
  }

  // At most eight options; skipped elements still count positions.
  Json many = Json::object();
  many["options"] = Json::array();
  many["options"].push_back(nullptr);
  for (int i = 0; i < 12; ++i) many["options"].push_back("o" + std::to_string(i));
  const Json block = dialogue_state(&many, nullptr);
  ASSERT_EQ(block["options"].size(), 8u);
  // The leading null keeps position 0, so the first kept option has index 1, and the eighth kept
  // one is "o7".
  EXPECT_EQ(block["options"][0]["index"], 1);
  EXPECT_EQ(block["options"][7]["text"], "o7");

  // Long texts are cut to their limits.
  Json long_texts = Json::object();
  long_texts["lastNpcLine"] = std::string(300, 'x');
  long_texts["speakerName"] = std::string(100, 'y');
  long_texts["selectedOption"] = std::string(200, 'z');
  long_texts["options"] = Json::array({std::string(200, 'w')});
  const Json cut = dialogue_state(&long_texts, nullptr);
  // The limits are 260 units for the last NPC line, 80 for the speaker name and 160 each for the
  // selected option and option texts.
  EXPECT_EQ(cut["lastNpcLine"].get<std::string>().size(), 260u);
  EXPECT_EQ(cut["speaker"]["name"].get<std::string>().size(), 80u);
  EXPECT_EQ(cut["selectedOption"].get<std::string>().size(), 160u);
  EXPECT_EQ(cut["options"][0]["text"].get<std::string>().size(), 160u);
}

TEST(WorldFacts, DistanceToPlayer) {
  struct Case {
    const char* entity;
    const char* second;
    std::optional<double> expected;
  };
  // The second entity's distance wins when it reads as a finite number from 0 up to, but not
  // including, 1000000; 999999.5 passes and 1000000 does not. Otherwise the first entity's
  // distance is used under the same rule, and when neither passes the result is nullopt. true
  // reads as 1 and ["7"] as 7.
  const Case cases[] = {
      {R"({"distanceToPlayer": 3})", R"({"distanceToPlayer": "12.5"})", 12.5},
      {R"({"distanceToPlayer": 3})", R"({"distanceToPlayer": 1000000})", 3},
      {R"({"distanceToPlayer": -1})", R"({"distanceToPlayer": "1e999"})", std::nullopt},
      {R"({"distanceToPlayer": 999999.5})", R"({"distanceToPlayer": -1})", 999999.5},
      {R"({"distanceToPlayer": 4})", R"({"distanceToPlayer": ""})", 4},
      {R"({"distanceToPlayer": 4})", R"({"distanceToPlayer": "  "})", 0},
      {R"({"distanceToPlayer": 4})", R"({"distanceToPlayer": null})", 4},
      {R"({"distanceToPlayer": true})", R"({"distanceToPlayer": "far"})", 1},
      {R"({"distanceToPlayer": ["7"]})", R"({"distanceToPlayer": {}})", 7},
      {R"({"distanceToPlayer": "Infinity"})", "{}", std::nullopt},
      {"{}", "{}", std::nullopt},
      {"[]", "7", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json entity = parse(c.entity);
    const Json second = parse(c.second);
    EXPECT_EQ(distance_to_player(&entity, &second), c.expected) << c.entity << " / " << c.second;
  }
  EXPECT_EQ(distance_to_player(nullptr, nullptr), std::nullopt);
}

TEST(WorldFacts, TextsAndTags) {
  const Json blank = "  ";
  const Json word = " Wolf ";
  // json_wtext_or trims the text and returns the fallback when nothing remains.
  EXPECT_EQ(json_wtext_or(&blank, u"none"), u"none");
  EXPECT_EQ(json_wtext_or(&word, u"none"), u"Wolf");
  EXPECT_EQ(json_wtext_or(nullptr, u"none"), u"none");
  // Lowering covers non-ASCII letters, and trimming removes the ideographic space as well as ASCII
  // whitespace.
  EXPECT_EQ(lowered_trimmed(u"  \u00C9T\u00C9\u3000"), u"\u00E9t\u00E9");
  EXPECT_EQ(lowered_text(&word), u"wolf");
  // The one-step reading of a tag gives what trimming and lowering its text gives, ASCII or not.
  for (const char* tag : {R"(" Wolf ")", R"("\t\u000bWOLF\r\n")", R"("  ")", R"("")", R"("\u00c9t\u00c9\u3000")",
                          R"(" \u00a0Wolf")", R"("A\u0000B")", R"("\u007fZ")", "7", "-0.5", "null", "true", "[1,2]",
                          R"({"a":1})"}) {
    const Json value = parse(tag);
    EXPECT_EQ(lowered_trimmed_text(&value), lowered_trimmed(js_text::string_or(&value, u""))) << tag;
  }
  EXPECT_EQ(lowered_trimmed_text(nullptr), u"");

  // entity_has_tag compares each tag's raw string exactly, with no lowering or trimming. So
  // "hostile" misses, " hostile" hits, "" hits the empty tag, and the number 7 never matches.
  // entity_tags_lowered keeps every element and duplicate: numbers become text and null becomes
  // "".
  const Json entity = parse(R"({"tags": ["Hostile", " hostile", 7, null, "", "animal"]})");
  struct Case {
    const char16_t* tag;
    bool expected;
  };
  const Case cases[] = {
      {u"hostile", false}, {u"Hostile", true}, {u" hostile", true}, {u"7", false}, {u"", true}, {u"animal", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entity_has_tag(&entity, c.tag), c.expected) << js_text::to_utf8(c.tag);
  }
  EXPECT_TRUE(entity_has_any_tag(&entity, {u"x", u"animal"}));
  EXPECT_FALSE(entity_has_any_tag(&entity, {u"x", u"hostile"}));
  EXPECT_FALSE(entity_has_any_tag(&entity, {}));
  EXPECT_EQ(entity_tags_lowered(&entity),
            (std::vector<std::u16string>{u"hostile", u"hostile", u"7", u"", u"", u"animal"}));

  // When tags is not an array the entity has no tags at all.
  const Json odd_tags = parse(R"({"tags": "hostile"})");
  EXPECT_FALSE(entity_has_tag(&odd_tags, u"hostile"));
  EXPECT_TRUE(entity_tags_lowered(&odd_tags).empty());
  EXPECT_FALSE(entity_has_tag(nullptr, u"hostile"));
  EXPECT_TRUE(entity_tags_lowered(nullptr).empty());
}

}  // namespace
}  // namespace pimlet::game
