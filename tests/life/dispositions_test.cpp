/*
 * Exercises disposition records. normalise_disposition turns any parsed JSON into an 18-member
 * record with clamped numbers and cleaned lists, and its id is built from kind, subject type and
 * subject id. merge_disposition combines a stored record with an incoming one.
 * LifeState::upsert_disposition stores records under their key and keeps 32 of them. The fixture's
 * clock lambda reads the mutable time member, so a test assigns time before an upsert to set
 * lastReinforcedAt. Many rows feed mistyped or hostile input that must come out as defaults rather
 * than errors.
 */
#include "life/dispositions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

Json parse(const std::string& text) { return Json::parse(text); }

// Builds prefix plus first through prefix plus first+count-1, so numbered("p", 1, 32) is p1 to
// p32.
Json numbered(const char* prefix, int first, int count) {
  Json list = Json::array();
  for (int i = first; i < first + count; ++i) list.push_back(prefix + std::to_string(i));
  return list;
}

// A non-object, an empty object, or unknown members with a non-object subject all give one default
// record. lastReinforcedAt takes the time argument 77. The id joins the defaults preference,
// entity and unknown.
TEST(Dispositions, EmptyRecordTakesEveryDefault) {
  const char* expected =
      R"({"id":"preference:entity:unknown","kind":"preference","subject":{"type":"entity","id":"unknown","name":"",)"
      R"("tags":[]},"valence":0.0,"strength":0.0,"confidence":0.5,"triggers":[],"learnedFrom":"",)"
      R"("provenanceEventIds":[],"lastReinforcedAt":77.0,"decayRate":0.0,"encounterDecay":0.0,"confidenceDecay":0.0,)"
      R"("minimumStrength":0.0,"minimumConfidence":0.0,"removeBelowStrength":0.0,"removeBelowConfidence":0.0,)"
      R"("metadata":{}})";
  for (const char* raw : {"5", "{}", "[1]", "null", R"({"unknown":1,"subject":"ball"})"}) {
    EXPECT_EQ(normalise_disposition(parse(raw), 77).dump(), expected) << raw;
  }
  // For a raw record without a kind, the key falls back to disposition, not the preference a
  // normalised record carries.
  EXPECT_EQ(disposition_key(Json::object()), "disposition:entity:unknown");
  EXPECT_EQ(disposition_key(Json(5)), "disposition:entity:unknown");
}

TEST(Dispositions, NormalisedMembers) {
  struct Case {
    const char* raw;
    const char* pointer;
    Json expected;
  };
  // A blank id is rebuilt from kind and subject. Subject id falls back to the name, and name to
  // the id, with the key lowercased. Type words map case-sensitively: cell to place, trick to
  // activity, unknown or Tag to entity. item_tag replaces its tags with the lowercased id. Subject
  // tags drop blanks and null but keep repeats. Triggers are trimmed and deduplicated ignoring
  // case, keeping the first spelling. Provenance ids are deduplicated with case kept.
  const Case cases[] = {
      {R"({"confidence":null})", "/confidence", 0.0},
      {R"({"confidence":"0.25"})", "/confidence", 0.25},
      {R"({"strength":1.7})", "/strength", 1.0},
      {R"({"strength":-3})", "/strength", 0.0},
      {R"({"strength":"1e999"})", "/strength", 0.0},
      {R"({"strength":1e308})", "/strength", 1.0},
      {R"({"valence":"-0.4"})", "/valence", -0.4},
      {R"({"valence":-9})", "/valence", -1.0},
      {R"({"valence":{"deep":[1]}})", "/valence", 0.0},
      {R"({"decayRate":-0.2})", "/decayRate", -0.2},
      {R"({"minimumStrength":-0.2})", "/minimumStrength", 0.0},
      {R"({"removeBelowConfidence":"0.3"})", "/removeBelowConfidence", 0.3},
      {R"({"lastReinforcedAt":"abc"})", "/lastReinforcedAt", 77.0},
      {R"({"lastReinforcedAt":5})", "/lastReinforcedAt", 5.0},
      {R"({"id":"  ","kind":"aversion"})", "/id", "aversion:entity:unknown"},
      {R"({"id":12})", "/id", "12"},
      {R"({"learnedFrom":true})", "/learnedFrom", "true"},
      {R"({"subject":{"id":0,"name":"Ball"}})", "/subject/id", "Ball"},
      {R"({"subject":{"id":0,"name":"Ball"}})", "/id", "preference:entity:ball"},
      {R"({"subject":{"id":"Ball"}})", "/subject/name", "Ball"},
      {R"({"subject":{"type":"Tag","id":"x"}})", "/id", "preference:entity:x"},
      {R"({"subject":{"type":"tag","id":"x"}})", "/id", "preference:tag:x"},
      {R"({"subject":{"type":"cell","id":"Den"}})", "/id", "preference:place:den"},
      {R"({"subject":{"type":"trick","id":"Roll"}})", "/id", "preference:activity:roll"},
      {R"({"subject":{"type":"item_tag","id":"Red Fur","tags":["a","b"]}})", "/subject/tags", Json{"red fur"}},
      {R"({"subject":{"type":"place","tags":["a",""," ",3,null,"a"]}})", "/subject/tags", Json{"a", "3", "a"}},
      {R"({"subject":{"tags":"a"}})", "/subject/tags", Json::array()},
      {R"({"triggers":[" Bark","bark","BARK ","growl",5,""]})", "/triggers", Json{"Bark", "growl", "5"}},
      {R"({"triggers":{"a":1}})", "/triggers", Json::array()},
      {R"({"provenanceEventIds":["e1","e1"," e1 ","E1"]})", "/provenanceEventIds", Json{"e1", "E1"}},
      {R"({"metadata":[1]})", "/metadata", Json::object()},
      {R"({"metadata":{"b":1,"a":{"c":2}}})", "/metadata", parse(R"({"b":1,"a":{"c":2}})")},
  };
  // Whatever the input, the normalised record keeps exactly 18 members.
  for (const auto& c : cases) {
    const Json result = normalise_disposition(parse(c.raw), 77);
    EXPECT_EQ(result.at(Json::json_pointer(c.pointer)), c.expected) << c.raw << " " << c.pointer;
    EXPECT_EQ(result.size(), 18u) << c.raw;
  }

  // Twenty triggers are all kept. Of 33 provenance ids only the last 32 survive, so p0 is dropped.
  Json many = Json::object();
  many["triggers"] = numbered("t", 0, 20);
  many["provenanceEventIds"] = numbered("p", 0, 33);
  const Json result = normalise_disposition(many, 0);
  EXPECT_EQ(result["triggers"], numbered("t", 0, 20));
  EXPECT_EQ(result["provenanceEventIds"], numbered("p", 1, 32));
}

TEST(Dispositions, OpaqueNames) {
  struct Case {
    const char* name;
    bool opaque;
  };
  // Eight hex digits pass but five or nine do not, and a 0X-prefixed hex run passes. obj needs its
  // colon. Listed prefixes pass even with nothing after them, while an unlisted one such as bowl:
  // does not. The empty name is not opaque.
  const Case cases[] = {
      {"00ff12ab", true},     {"0X00FF12", true},   {"ff12a", false},       {"00ff12ab9", false},
      {"obj:ABCDEF", true},   {"objABCDEF", false}, {"Skyrim:Ref:x", true}, {"impact:3", true},
      {"VR:Point:1", true},   {"surface:", true},   {"bowl", false},        {"", false},
      {"bowl:12345g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_opaque_subject_name(c.name), c.opaque) << c.name;
}

// The limit counts kept items after case-insensitive deduplication: "b" repeats "B", so limit 2
// gives a, B and no limit gives four. Limit 0 or a non-array gives an empty array.
TEST(Dispositions, TriggerLimit) {
  const Json list = Json{"a", "B", "b", "c", "d"};
  EXPECT_EQ(normalise_trigger_list(list, 2), (Json{"a", "B"}));
  EXPECT_EQ(normalise_trigger_list(list, 0), Json::array());
  EXPECT_EQ(normalise_trigger_list(list), (Json{"a", "B", "c", "d"}));
  EXPECT_EQ(normalise_trigger_list(Json("a")), Json::array());
}

// The clock returns the time member, so a test sets time before an upsert to choose the
// reinforcement time.
class DispositionStore : public ::testing::Test {
 protected:
  double time = 1000;
  LifeState state{{[this] { return time; }, {}}};
};

// Two records whose subject ids differ only in case merge under the first's lowercased key. The
// stored id and learnedFrom survive. Subject and numbers come from the incoming record, and
// metadata merges member by member with incoming values winning. confidence stays the default 0.5,
// and lastReinforcedAt becomes the clock time 2000.
TEST_F(DispositionStore, MergeKeepsStoredIdentityAndMetadata) {
  Json first = parse(R"({"id":"first","subject":{"id":"ball","tags":["x"]},"metadata":{"a":1,"b":2},
      "strength":0.5,"learnedFrom":"play","decayRate":0.1,"minimumConfidence":0.2})");
  first["triggers"] = numbered("t", 0, 10);
  first["provenanceEventIds"] = numbered("p", 0, 20);
  state.upsert_disposition(first);
  time = 2000;
  Json second = parse(R"({"id":"second","subject":{"id":"BALL","name":"Ball"},"metadata":{"b":3,"c":4},
      "strength":0.2})");
  second["triggers"] = numbered("T", 5, 15);
  second["provenanceEventIds"] = numbered("p", 15, 20);
  state.upsert_disposition(second);

  ASSERT_EQ(state.dispositions.size(), 1u);
  EXPECT_EQ(state.dispositions[0].first, "preference:entity:ball");
  const Json& merged = state.dispositions[0].second;
  EXPECT_EQ(merged["id"], "first");
  EXPECT_EQ(merged["subject"], parse(R"({"type":"entity","id":"BALL","name":"Ball","tags":[]})"));
  EXPECT_EQ(merged["metadata"].dump(), R"({"a":1,"b":3,"c":4})");
  EXPECT_EQ(merged["strength"], 0.2);
  EXPECT_EQ(merged["confidence"], 0.5);
  EXPECT_EQ(merged["learnedFrom"], "play");
  EXPECT_EQ(merged["lastReinforcedAt"], 2000.0);
  // A normalised incoming record always carries usable numbers, so they replace the stored ones.
  EXPECT_EQ(merged["decayRate"], 0.0);
  EXPECT_EQ(merged["minimumConfidence"], 0.0);
  // "t5".."t9" differ only in case from "T5".."T9": sixteen texts, the stored ones first.
  Json triggers = numbered("t", 0, 10);
  for (const auto& t : numbered("T", 10, 6)) triggers.push_back(t);
  EXPECT_EQ(merged["triggers"], triggers);
  // Stored p0 to p19 plus incoming p15 to p34 make 35 distinct ids; only the last 32, p3 to p34,
  // are kept.
  EXPECT_EQ(merged["provenanceEventIds"], numbered("p", 3, 32));
  // Lookup compares the stored key exactly, so a differently cased key finds nothing.
  EXPECT_EQ(state.find_disposition("preference:entity:ball"), &state.dispositions[0]);
  EXPECT_EQ(state.find_disposition("preference:entity:BALL"), nullptr);
}

TEST(DispositionMerge, KeepsExistingWhereIncomingIsUnusable) {
  const Json existing = normalise_disposition(parse(R"({"id":"kept","strength":0.7,"decayRate":-0.5,
      "removeBelowStrength":0.1,"learnedFrom":"x"})"),
                                              10);
  const Json incoming = parse(R"({"id":"new","strength":"abc","decayRate":-0.25,"removeBelowStrength":null,
      "lastReinforcedAt":"never"})");
  // A non-numeric strength such as "abc" keeps the stored 0.7. A usable incoming number, even the
  // negative decayRate, replaces the stored one. null reads as 0, as in normalisation, so
  // removeBelowStrength drops from 0.1 to 0.0. An unreadable lastReinforcedAt takes the merge time
  // 55.
  const Json merged = merge_disposition(existing, incoming, 55);
  EXPECT_EQ(merged["id"], "kept");
  EXPECT_EQ(merged["strength"], 0.7);
  EXPECT_EQ(merged["decayRate"], -0.25);
  EXPECT_EQ(merged["removeBelowStrength"], 0.0);
  EXPECT_EQ(merged["learnedFrom"], "x");
  EXPECT_EQ(merged["lastReinforcedAt"], 55.0);

  Json bare = existing;
  bare.erase("learnedFrom");
  bare["id"] = " ";
  // A blank stored id gives way to the incoming id. With neither side holding a non-empty
  // learnedFrom, the member comes out null.
  const Json without = merge_disposition(bare, parse(R"({"id":"new","learnedFrom":""})"), 0);
  EXPECT_TRUE(without["learnedFrom"].is_null());
  EXPECT_EQ(without["id"], "new");
}

TEST_F(DispositionStore, UpdateOnlySubjects) {
  // Neither a surface subject without a stored record nor a subject whose names are all opaque is
  // inserted.
  state.upsert_disposition(parse(R"({"subject":{"id":"Surface:stone"},"strength":0.4})"));
  state.upsert_disposition(parse(R"({"subject":{"id":"obj:00ff12ab","name":"00FF12AB"}})"));
  state.upsert_disposition(parse(R"({"subject":{"id":"obj:00ff12ab","baseName":"0x00aa11"}})"));
  EXPECT_TRUE(state.dispositions.empty());

  // Only a stored record (one loaded from the file) gives a surface subject a home.
  const Json stored = normalise_disposition(parse(R"({"subject":{"id":"surface:stone","name":"Stone",
      "tags":["cold"]}})"),
                                            1);
  state.dispositions.emplace_back(disposition_key(stored), stored);
  state.upsert_disposition(parse(R"({"subject":{"id":"SURFACE:STONE","name":"x"},"strength":0.4})"));
  ASSERT_EQ(state.dispositions.size(), 1u);
  EXPECT_EQ(state.dispositions[0].second["subject"], stored["subject"]);
  EXPECT_EQ(state.dispositions[0].second["strength"], 0.4);

  // A readable baseName, trimmed, names the opaque object, so it is inserted; the key keeps the
  // object id.
  state.upsert_disposition(parse(R"({"subject":{"id":"obj:00ff12ab","name":"00FF12AB","baseName":" Bowl "}})"));
  ASSERT_EQ(state.dispositions.size(), 2u);
  EXPECT_EQ(state.dispositions[1].first, "preference:entity:obj:00ff12ab");
  EXPECT_EQ(state.dispositions[1].second["subject"]["name"], "Bowl");
  EXPECT_EQ(state.dispositions[1].second["subject"]["id"], "obj:00ff12ab");
}

TEST_F(DispositionStore, HostileRecordsFromDisk) {
  // As deep as the reader lets a record nest, with the deepest part where the merge copies it.
  std::string deep = R"({"subject":{"id":"ball"},"metadata":{"m":)";
  for (int i = 0; i < kJsonDepthLimit - 3; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < kJsonDepthLimit - 3; ++i) deep += "]";
  deep += "}}";
  const Json record = parse_json<Json>(deep);
  // The second upsert of the same record goes through the merge, which must copy the deepest
  // metadata intact.
  state.upsert_disposition(record);
  state.upsert_disposition(record);
  ASSERT_EQ(state.dispositions.size(), 1u);
  EXPECT_EQ(state.dispositions[0].second["metadata"], record["metadata"]);

  const std::string wrong = R"({"id":[],"kind":{},"subject":{"type":7,"id":[[["x"]]],"name":false,"tags":{}},
      "strength":"-1e999","confidence":[[1]],"triggers":[[],{}],"provenanceEventIds":"p","lastReinforcedAt":1e308,
      "decayRate":true,"encounterDecay":"1e400"})";
  // Every member has the wrong type. The object kind stringifies to [object Object], and the
  // nested one-string id flattens to x. Subject type 7 is kept as "7" but keys as entity. "-1e999"
  // and "1e400" become 0, while [[1]] and true read as 1 and 1e308 is kept. An empty array trigger
  // drops out, and a string provenance gives an empty list.
  state.upsert_disposition(parse_json<Json>(wrong));
  ASSERT_EQ(state.dispositions.size(), 2u);
  const Json& read = state.dispositions[1].second;
  EXPECT_EQ(state.dispositions[1].first, "[object Object]:entity:x");
  EXPECT_EQ(read["id"], "[object Object]:entity:x");
  EXPECT_EQ(read["subject"]["type"], "7");
  EXPECT_EQ(read["strength"], 0.0);
  EXPECT_EQ(read["confidence"], 1.0);
  EXPECT_EQ(read["triggers"], Json{"[object Object]"});
  EXPECT_EQ(read["provenanceEventIds"], Json::array());
  EXPECT_EQ(read["lastReinforcedAt"], 1e308);
  EXPECT_EQ(read["decayRate"], 1.0);
  EXPECT_EQ(read["encounterDecay"], 0.0);
}

// Each case refills 32 records, with 5, 7 and 9 weak at strength 0.1 and 5 reinforced later at
// 300, then adds s32. The lowest weight is removed; ties go to the least recently reinforced, then
// the earliest stored. Survivors keep insertion order, with s32 last.
TEST_F(DispositionStore, ThirtyThirdRemovesTheWeakest) {
  struct Case {
    double strength;
    double at;
    int removed;  // index of the removed disposition; 32 is the new one
  };
  const Case cases[] = {
      {0.1, 200, 7},   // equal weights: least recently reinforced, then earliest stored
      {0.1, 100, 32},  // the new one was reinforced longest ago
      {0.05, 900, 32},
      {0.9, 200, 7},
  };
  for (const auto& c : cases) {
    state.dispositions.clear();
    for (int i = 0; i < 32; ++i) {
      const bool weak = i == 5 || i == 7 || i == 9;
      Json raw = {{"subject", {{"id", "s" + std::to_string(i)}}},
                  {"strength", weak ? 0.1 : 0.5},
                  {"confidence", 1},
                  {"lastReinforcedAt", i == 5 ? 300 : 200}};
      state.upsert_disposition(raw);
    }
    ASSERT_EQ(state.dispositions.size(), 32u);
    state.upsert_disposition(
        Json{{"subject", {{"id", "s32"}}}, {"strength", c.strength}, {"confidence", 1}, {"lastReinforcedAt", c.at}});
    ASSERT_EQ(state.dispositions.size(), 32u);
    std::vector<std::string> expected;
    for (int i = 0; i <= 32; ++i) {
      if (i != c.removed) expected.push_back("preference:entity:s" + std::to_string(i));
    }
    std::vector<std::string> keys;
    for (const auto& entry : state.dispositions) keys.push_back(entry.first);
    EXPECT_EQ(keys, expected) << c.strength << " " << c.at;
  }
}

}  // namespace
}  // namespace pimlet
