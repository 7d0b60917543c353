/*
 * Runs TargetResolver::resolve end to end on intents over World fixtures and checks the target id,
 * strategy, confidence and candidate ids of each record. Some tests add assertions on the repair,
 * ambiguity, evidence and knowledge fields. The tests walk the resolver's strategies in turn:
 * base-form and explicit ids, stale and remembered targets, look, pointing and attack fallbacks,
 * deictic phrases and held items, pronouns and events, quests and named lookups. Two tests show
 * that earlier records stay equal after later calls, and that malformed intents or worlds still
 * give a record.
 */
#include "game/world/target_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/game/world/resolver_fixture.h"

namespace pimlet::game {
namespace {

using testing::id_of;
using testing::ids_of;
using testing::parse;
using testing::World;

// One expected record. name labels failures, intent is raw JSON, and confidence is compared as a
// double.
struct Case {
  const char* name;
  const char* intent;
  std::string target;  // id of the chosen entity, "-" for none
  const char* strategy;
  double confidence;
  std::string candidates;  // ids, comma-separated
};

// Resolves the intent and checks four fields. Confidence must be a number because it is read with
// get<double>. When out is given, the whole record is copied there for the caller's own checks.
void check(World& world, const Case& c, Json* out = nullptr) {
  const Json record = world.resolver.resolve(parse(c.intent));
  EXPECT_EQ(id_of(&record["target"]), c.target) << c.name;
  EXPECT_EQ(record["strategy"], c.strategy) << c.name;
  EXPECT_DOUBLE_EQ(record["confidence"].get<double>(), c.confidence) << c.name;
  EXPECT_EQ(ids_of(record["candidates"]), c.candidates) << c.name;
  if (out != nullptr) *out = record;
}

TEST(TargetResolver, PlacedBaseFormsAndExplicitIds) {
  // apple:t and apple:s share a base form written in different case, and a skyrim:form entity of
  // that form sits nearest, at distance 1.
  World world(R"({"companion":{"id":"pimlet"},
      "objects":{"nearby":[
        {"id":"apple:t","name":"Apple","kind":"item","tags":["food"],"baseId":"0000beef","distance":5},
        {"id":"apple:s","name":"Apple","kind":"item","tags":["food"],"baseId":"0000BEEF","distance":3},
        {"id":"skyrim:form:0000beef","name":"Apple","kind":"item","baseId":"0000beef","distance":1}]},
      "actors":{"nearby":[{"id":"wolf:q","name":"Wolf","kind":"actor","tags":["enemy"],"distance":30}]}})");
  // A form key picks the nearest placed ref, apple:s at 3 over apple:t at 5, and not the form
  // entity itself. A form that isn't placed gives baseFormNotPlaced with no target. A sniff with a
  // deictic hint sets the form id aside, and an explicit id is matched ignoring case.
  const Case cases[] = {
      {"placed form", R"({"action":"dog_fetch","targetHint":{"targetEntityId":"skyrim:form:0000BEEF"}})", "apple:s",
       "baseFormRef", 0.96, "apple:s"},
      {"form not placed", R"({"intent":"fetch","actionArguments":{"targetId":"skyrim:form:00c0ffee"}})", "-",
       "baseFormNotPlaced", 0, ""},
      {"form on a sniff", R"({"action":"dog_sniff","targetId":"skyrim:form:00c0ffee","targetHint":{"kind":"deictic"}})",
       "-", "none", 0, ""},
      {"explicit id", R"({"intent":"attack","targetHint":{"targetId":"WOLF:Q"}})", "wolf:q", "targetEntityId", 0.96,
       "wolf:q"},
  };
  for (const Case& c : cases) check(world, c);
}

TEST(TargetResolver, StaleTargets) {
  // Each stale target below links to this list through refId, baseId or an id field. The three
  // bears share one base form, and y:q names c:q in its own targetEntityId.
  World world(R"({"companion":{"id":"pimlet"},
      "actors":{"nearby":[
        {"id":"wolf:new","name":"Wolf","kind":"actor","refId":"00001111"},
        {"id":"bear:q","name":"Bear","kind":"actor","baseId":"0000b0b0"},
        {"id":"bear:r","name":"Bear","kind":"actor","baseId":"0000b0b0"},
        {"id":"bear:s","name":"Bear","kind":"actor","baseId":"0000b0b0"},
        {"id":"elk:q","name":"Elk","kind":"actor","baseId":"0000e1e1"},
        {"id":"x:q","name":"Troll","kind":"actor","refId":"00002222"},
        {"id":"b:q","name":"Troll","kind":"actor"},
        {"id":"y:q","name":"Troll","kind":"actor","targetEntityId":"c:q"}]}})");
  Json record;
  // The stale wolf:old shares refId 00001111 with wolf:new, so the replacement is chosen at 0.96
  // and the stale id follows it in candidates.
  check(
      world,
      {"alias",
       R"({"intent":"attack","actionArguments":{"targetEntity":{"id":"wolf:old","refId":"00001111","kind":"actor"}}})",
       "wolf:new", "targetEntityId", 0.96, "wolf:new,wolf:old"},
      &record);
  EXPECT_EQ(record["repair"]["type"], "stale_target_identity_remap");
  EXPECT_EQ(record["repair"]["evidence"], "identity_alias");
  EXPECT_EQ(record["repair"]["original"], "wolf:old");

  // A base-form match gives a lower confidence than an alias: elk:q is chosen at 0.9.
  check(
      world,
      {"base form",
       R"({"intent":"attack","actionArguments":{"targetEntity":{"id":"elk:old","baseId":"0000E1E1","kind":"actor"}}})",
       "elk:q", "targetEntityId", 0.9, "elk:q,elk:old"},
      &record);
  EXPECT_EQ(record["repair"]["evidence"], "same_base_form");

  // Three live actors share the form, so none is chosen, and all three come back as ambiguous
  // candidates at confidence 0.
  check(
      world,
      {"three bears",
       R"({"intent":"attack","actionArguments":{"targetEntity":{"id":"bear:old","baseId":"0000b0b0","kind":"actor"}}})",
       "-", "targetEntityId", 0, "bear:q,bear:r,bear:s"},
      &record);
  EXPECT_EQ(record["ambiguous"], true);
  EXPECT_EQ(record["ambiguity"]["candidates"].size(), 3u);
  EXPECT_EQ(record["repair"]["evidence"], "ambiguous_same_base_form");

  // The stale target's refId, targetEntityId and entityId each link to a different id (x:q, b:q
  // and c:q), so the alias is ambiguous.
  check(
      world,
      {"three aliases",
       R"({"intent":"attack","actionArguments":{"targetEntity":{"id":"a:q","targetEntityId":"b:q","entityId":"c:q","refId":"00002222","kind":"actor"}}})",
       "-", "targetEntityId", 0, "x:q,b:q,c:q"},
      &record);
  EXPECT_EQ(record["repair"]["evidence"], "ambiguous_identity_alias");

  // bone:q is in no list, but the food_far_throw source keeps it as the target at 0.96. The next
  // call uses the same intent without that source and finds nothing to replace it.
  check(
      world,
      {"far throw",
       R"({"intent":"fetch","source":"food_far_throw","actionArguments":{"targetEntity":{"id":"bone:q","kind":"item"}}})",
       "bone:q", "targetEntityId", 0.96, "bone:q"});
  check(world,
        {"gone", R"({"intent":"fetch","actionArguments":{"targetEntity":{"id":"bone:q","kind":"item"}}})", "-",
         "targetEntityId", 0, ""},
        &record);
  EXPECT_EQ(record["repair"]["evidence"], "no_current_identity_replacement");
}

TEST(TargetResolver, RememberedTargets) {
  // A fresh item comes back as recentTargetId. Marked reachable:false, it is refused and the stale
  // path finds no replacement. An enemy-tagged actor named by a bite intent is kept under
  // recentHostileGrace.
  const struct {
    const char* remembered;
    const char* intent;
    std::string target;
    const char* strategy;
    const char* evidence;
  } cases[] = {
      {R"({"id":"stick:u","name":"Stick","kind":"item"})", R"({"intent":"fetch","targetId":"stick:u"})", "stick:u",
       "recentTargetId", "fresh_recent_object"},
      {R"({"id":"stick:u","name":"Stick","kind":"item","reachable":false})",
       R"({"intent":"fetch","targetId":"stick:u"})", "-", "targetEntityId", "no_current_identity_replacement"},
      {R"({"id":"wolf:u","name":"Wolf","kind":"actor","tags":["enemy"]})", R"({"intent":"bite","targetId":"wolf:u"})",
       "wolf:u", "recentHostileGrace", "fresh_recent_hostile"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh world with no entities, so the resolver can find the
    // remembered one only through the view's index.
    World world(R"({"companion":{"id":"pimlet"}})");
    const Json remembered = parse(c.remembered);
    world.view.index_entity(&remembered);
    const Json record = world.resolver.resolve(parse(c.intent));
    EXPECT_EQ(id_of(&record["target"]), c.target) << c.remembered;
    EXPECT_EQ(record["strategy"], c.strategy) << c.remembered;
    EXPECT_EQ(record["repair"]["evidence"], c.evidence) << c.remembered;
    if (c.target == "-") {
      // With no target, the repair's confidence is stored as an integer (0 rather than 0.0).
      EXPECT_TRUE(record["repair"]["confidence"].is_number_integer());
    }
  }
}

TEST(TargetResolver, LookPointingAndAttackLadder) {
  // The deer is nearer but has no enemy tag; the wolf at 50 is the one tagged enemy.
  const std::string hostile = R"("actors":{"nearby":[{"id":"deer:q","name":"Deer","kind":"actor","distance":5},
      {"id":"wolf:q","name":"Wolf","kind":"actor","tags":["enemy"],"distance":50}]})";
  World door(R"({"companion":{"id":"pimlet"},"focus":{"pointing":{"target":{"id":"door:q","kind":"door","name":"Door"},
      "confidence":0.9}},)" +
             hostile + "}");
  // The look target is a container while pointing names an actor at 0.6, so which one is used
  // depends on the hint's strategy.
  World barrel(
      R"({"companion":{"id":"pimlet"},"focus":{"lookTarget":{"id":"barrel:q","name":"Barrel","kind":"container"},
      "pointing":{"target":{"id":"npc:r","kind":"actor","name":"Lydia"},"confidence":0.6}},)" +
      hostile + "}");
  World peaceful(R"({"companion":{"id":"pimlet"},"focus":{"pointing":{"target":{"id":"door:q","kind":"door"}}}})");
  World surface(R"({"companion":{"id":"pimlet"},"focus":{"lookSurface":{"id":"surface:floor:ww","name":"floor",
      "confidence":0.5}}})");
  World bare_surface(
      R"({"companion":{"id":"pimlet"},"focus":{"lookSurface":{"id":"surface:floor:ww","name":"floor"}}})");
  // Cases hold references to the worlds because World has no copy. An attack while pointing at a
  // door falls to the enemy-tagged wolf at 0.76. With no actors the attack gives
  // implicitAttackTarget and no target, and a barrel in view yields lookTarget but no target.
  // Pointing at 0.6 keeps 0.6, while pointing at 0.9 gives 0.82. A look surface keeps its own 0.5
  // and gets 0.78 when it has none.
  const struct {
    World& world;
    Case c;
  } cases[] = {
      {door,
       {"kind none on a door", R"({"intent":"attack","targetHint":{"kind":"none"}})", "wolf:q", "nearbyActors", 0.76,
        "wolf:q"}},
      {peaceful,
       {"nobody to fight", R"({"intent":"attack","targetHint":{"kind":"none"}})", "-", "implicitAttackTarget", 0, ""}},
      {barrel,
       {"look at a barrel", R"({"intent":"attack","targetHint":{"strategy":"lookTarget"}})", "-", "lookTarget", 0, ""}},
      {barrel,
       {"pronoun pointing", R"({"action":"dog_attack","targetHint":{"kind":"pronoun","strategy":"pointing"}})", "npc:r",
        "pointing", 0.6, "npc:r"}},
      {door,
       {"pointing 0.9", R"({"action":"dog_go_to","targetHint":{"strategy":"pointing"}})", "door:q", "pointing", 0.82,
        "door:q"}},
      {surface,
       {"look surface 0.5", R"({"action":"dog_go_to","targetHint":{"strategy":"lookTarget"}})", "surface:floor:ww",
        "lookSurface", 0.5, "surface:floor:ww"}},
      {bare_surface,
       {"look surface", R"({"action":"dog_go_to","targetHint":{"strategy":"lookTarget"}})", "surface:floor:ww",
        "lookSurface", 0.78, "surface:floor:ww"}},
      {door, {"deictic unknown", R"({"targetHint":{"kind":"deictic","strategy":"overThere"}})", "-", "none", 0, ""}},
      {door, {"empty intent", R"({})", "-", "none", 0, ""}},
      {door, {"not an object", R"("attack")", "-", "none", 0, ""}},
  };
  for (const auto& [world, c] : cases) check(world, c);
}

TEST(TargetResolver, DeicticLadderAndHands) {
  // The look surface is at 40 and the only forward target at 300, so the raw text alone decides
  // between them ("there" against "here").
  World there(R"({"companion":{"id":"pimlet"},"focus":{
      "lookSurface":{"id":"surface:ground:zz","name":"ground","distance":40},
      "forwardTargets":[{"id":"tree:q","name":"Oak Tree","kind":"object","distance":300}]}})");
  // The pointed surface id "vr:point:abc" comes back rewritten as "surface:vr-point:abc".
  World vr(R"({"companion":{"id":"pimlet"},"focus":{"pointing":{"surface":{"id":"vr:point:abc","name":"spot"}}}})");
  // The chair is looked at, but the journal is a nearby book, so "what does this say" picks the
  // book at 0.82 and lists the chair after it.
  World book(R"({"companion":{"id":"pimlet"},"focus":{"lookTarget":{"id":"chair:q","name":"Chair","kind":"furniture"}},
      "objects":{"nearby":[{"id":"book:q","name":"Old Journal","kind":"book","distance":4}]}})");
  World player(R"({"companion":{"id":"pimlet"},"player":{"name":"Ann"},
      "focus":{"lookTarget":{"id":"ann","name":"Ann","kind":"actor"}}})");
  // Both hands hold food. The generic heldItem strategy gets two items and picks neither, while
  // rightHeldItem picks pear:q at 0.92.
  World hands(R"({"companion":{"id":"pimlet"},"player":{"hands":{
      "left":{"grabbedItem":{"id":"apple:q","name":"Apple","kind":"item","tags":["food"]}},
      "right":{"grabbedItem":{"id":"pear:q","name":"Pear","kind":"item","tags":["food"]}}}}})");
  const struct {
    World& world;
    Case c;
  } cases[] = {
      {there,
       {"go over there", R"({"action":"dog_go_to","rawText":"go over there",
          "targetHint":{"strategy":"lookTarget_or_forward_direction"}})",
        "tree:q", "forwardTargets", 0.72, "tree:q"}},
      {there,
       {"go over here", R"({"action":"dog_go_to","rawText":"go over here",
          "targetHint":{"strategy":"lookTarget_or_forward_direction"}})",
        "surface:ground:zz", "lookSurface", 0.78, "surface:ground:zz"}},
      {vr,
       {"vr point", R"({"action":"dog_go_to","rawText":"go there",
          "targetHint":{"strategy":"lookTarget_or_forward_direction"}})",
        "surface:vr-point:abc", "pointing", 0.6, "surface:vr-point:abc"}},
      {book,
       {"what does this say", R"({"action":"dog_sniff","rawText":"what does this say",
          "targetHint":{"strategy":"lookTarget_or_forward_direction"}})",
        "book:q", "closestBook", 0.82, "book:q,chair:q"}},
      // The player is not rejected; with nothing else the ladder hands over (here to the "none" row).
      {player,
       {"fetch the player", R"({"intent":"fetch","rawText":"fetch that",
          "targetHint":{"strategy":"lookTarget_or_forward_direction"}})",
        "-", "none", 0, ""}},
      {hands,
       {"two grabbed", R"({"intent":"eat","targetHint":{"strategy":"heldItem"}})", "-", "heldItem", 0,
        "apple:q,pear:q"}},
      {hands,
       {"right hand", R"({"intent":"eat","targetHint":{"strategy":"rightHeldItem"}})", "pear:q", "rightHeldItem", 0.92,
        "pear:q"}},
  };
  for (const auto& [world, c] : cases) {
    Json record;
    check(world, c, &record);
    // These extra checks are keyed on the case name, so renaming those rows skips them.
    if (std::string(c.name) == "two grabbed") {
      EXPECT_EQ(record["ambiguity"]["reason"], "multiple_held_items");
    }
    if (std::string(c.name) == "fetch the player") {
      EXPECT_FALSE(record.contains("rejectedTarget"));
    }
  }
}

// Each world is built on the heap through world_with, because World has no copy. Its view is then
// given recent entities or observations before resolving.
TEST(TargetResolver, DiscourseReferent) {
  const auto world_with = [](const char* raw) { return std::make_unique<World>(raw); };
  const Json lydia = parse(R"({"id":"npc:q","name":"Lydia","kind":"actor","gender":"female"})");
  const Json bone = parse(R"({"id":"bone:q","name":"Bone","kind":"item"})");

  auto female = world_with(R"({"companion":{"id":"pimlet"}})");
  // The recent actor is female, so she matches "her" at 0.9 but not "him".
  female->view.note_recent_entity(&lydia);
  check(*female, {"get him", R"({"intent":"fetch","rawText":"get him","targetHint":{"kind":"pronoun","text":"him"}})",
                  "-", "discourseTarget", 0, ""});
  check(*female, {"get her", R"({"intent":"fetch","rawText":"get her","targetHint":{"kind":"pronoun","text":"her"}})",
                  "npc:q", "discourseTarget", 0.9, "npc:q"});

  auto events = world_with(R"({"companion":{"id":"pimlet"}})");
  // now moves from 100 to 200 between the two notes, so the thrown bone is the later entry. It
  // wins "it" at 0.85 over the recent actor, with evidence source "thrown".
  events->view.now = 100;
  events->view.note_recent_entity(&lydia);
  events->view.now = 200;
  events->view.add_observation(&bone, u"thrown", u"player_item_event", 0.5, 10000);
  Json record;
  check(*events,
        {"event wins", R"({"intent":"fetch","targetHint":{"kind":"pronoun","text":"it"}})", "bone:q", "eventReferent",
         0.85, "bone:q"},
        &record);
  EXPECT_EQ(record["evidence"]["source"], "thrown");

  const Json stick = parse(R"({"id":"stick:q","name":"Stick","kind":"item"})");
  // A second thrown item makes two event referents, which gives no target, both items as
  // candidates and reason multiple_event_referents.
  events->view.add_observation(&stick, u"thrown", u"player_item_event", 0.5, 10000);
  check(*events,
        {"two events", R"({"intent":"fetch","targetHint":{"kind":"pronoun","text":"it"}})", "-", "eventReferent", 0,
         "bone:q,stick:q"},
        &record);
  EXPECT_EQ(record["ambiguity"]["reason"], "multiple_event_referents");

  auto nothing = world_with(R"({"companion":{"id":"pimlet"},"actors":{"nearby":[
      {"id":"wolf:q","name":"Wolf","kind":"actor","tags":["enemy"],"distance":9}]}})");
  // With nothing recent, a fetch of "it" stays on discourseTarget with no target. A bite of "it"
  // falls through to the enemy-tagged wolf at 0.72.
  check(*nothing, {"nothing known", R"({"intent":"fetch","targetHint":{"kind":"pronoun","text":"it"}})", "-",
                   "discourseTarget", 0, ""});
  check(*nothing, {"attack it", R"({"intent":"bite","targetHint":{"kind":"pronoun","text":"it"}})", "wolf:q",
                   "nearbyActors", 0.72, "wolf:q"});

  auto remap = world_with(R"({"companion":{"id":"pimlet"},"objects":{"nearby":[
      {"id":"apple:r","name":"Apple","kind":"item","tags":["food"],"baseId":"0000beef"}]}})");
  // The remembered referent is a skyrim:form entity. The live apple:r of the same base form
  // replaces it, and the record is marked form_referent_to_live_ref.
  const Json form = parse(R"({"id":"skyrim:form:0000beef","name":"Apple","kind":"item","baseId":"0000beef"})");
  remap->view.note_recent_entity(&form);
  check(*remap,
        {"remapped", R"({"intent":"fetch","targetHint":{"kind":"pronoun","text":"it"}})", "apple:r", "discourseTarget",
         0.9, "apple:r"},
        &record);
  EXPECT_EQ(record["repair"]["type"], "form_referent_to_live_ref");
  // Keys are checked in the record's own order, so the record keeps the order it was built in
  // rather than sorted keys.
  const std::vector<std::string> keys = {"target", "candidates", "ambiguous", "repair", "confidence", "strategy"};
  std::vector<std::string> order;
  for (const auto& item : record.items()) order.push_back(item.key());
  EXPECT_EQ(order, keys);
}

TEST(TargetResolver, QuestAndNamedTargets) {
  // A world that holds only a selected quest answers with a knowledge fact at 0.9 and no target.
  // With no quest the confidence is 0 and the stance is admit_unknown.
  World quest(R"({"quest":{"selected":{"name":"Bleak Falls"}}})");
  Json record;
  check(quest, {"quest", R"({"targetHint":{"strategy":"selectedQuest"}})", "-", "selectedQuest", 0.9, ""}, &record);
  EXPECT_EQ(record["knowledge"]["facts"], Json::array({"Selected quest: Bleak Falls."}));
  EXPECT_EQ(record["knowledge"]["stance"], "honest");
  World no_quest("{}");
  check(no_quest, {"no quest", R"({"targetHint":{"strategy":"selectedQuest"}})", "-", "selectedQuest", 0, ""}, &record);
  EXPECT_EQ(record["knowledge"]["stance"], "admit_unknown");

  // "the apple": 4 for each name, plus the threat of the first.
  World named(R"({"companion":{"id":"pimlet"},"objects":{"nearby":[
      {"id":"apple:q","name":"Apple","kind":"item","threat":0.2,"lineOfSight":false},
      {"id":"apple:r","name":"Apple","kind":"item","lineOfSight":false}]}})");
  // Scores of 4.2 and 4.0 are close enough to mark the record ambiguous with close_target_scores,
  // yet apple:q is still chosen at 0.85.
  check(named,
        {"close scores", R"({"intent":"fetch","targetHint":{"kind":"entity","text":"the apple"}})", "apple:q",
         "nearbyEntities", 0.85, "apple:q,apple:r"},
        &record);
  EXPECT_EQ(record["ambiguous"], true);
  EXPECT_EQ(record["ambiguity"]["reason"], "close_target_scores");
  EXPECT_DOUBLE_EQ(record["ambiguity"]["candidates"][0]["score"].get<double>(), 4.2);
  EXPECT_DOUBLE_EQ(record["ambiguity"]["candidates"][1]["score"].get<double>(), 4.0);

  World remembered(R"({"companion":{"id":"pimlet"}})");
  // Known only through the view's index, the lute is found as recentEntities at 0.82 despite a
  // threat of -1.
  const Json lute = parse(R"({"id":"lute:q","name":"Golden Lute","kind":"item","threat":-1})");
  remembered.view.index_entity(&lute);
  check(remembered, {"only in the view", R"({"intent":"fetch","targetHint":{"kind":"entity","text":"golden lute"}})",
                     "lute:q", "recentEntities", 0.82, "lute:q"});

  World role(R"({"companion":{"id":"pimlet"},"actors":{"nearby":[
      {"id":"wolf:q","name":"Wolf","kind":"actor","tags":["enemy"],"distance":20}]}})");
  // No mage is present, so the role text hands over to the closest enemy-tagged actor at 0.78, and
  // no repair is attached.
  check(role,
        {"role", R"({"intent":"attack","targetHint":{"kind":"role","text":"the mage"}})", "wolf:q", "closestHostile",
         0.78, "wolf:q"},
        &record);
  EXPECT_TRUE(record["repair"].is_null());
}

TEST(TargetResolver, RecordsOfEarlierCallsStayValid) {
  // The wolf is both looked at and enemy-tagged, so an attack with hint kind none takes
  // lookTarget.
  World world(R"({"companion":{"id":"pimlet"},"focus":{"lookTarget":{"id":"wolf:q","name":"Wolf","kind":"actor"}},
      "actors":{"nearby":[{"id":"wolf:q","name":"Wolf","kind":"actor","tags":["enemy"]}]}})");
  const Json intent = parse(R"({"intent":"attack","targetHint":{"kind":"none"}})");
  const Json first = world.resolver.resolve(intent);
  const std::size_t stored = world.resolver.stored_count();
  // The second call stores more in the resolver, yet the first record still equals the second, so
  // earlier records do not change with later calls.
  const Json second = world.resolver.resolve(intent);
  EXPECT_EQ(first, second);
  EXPECT_GT(world.resolver.stored_count(), stored);
  EXPECT_EQ(first["strategy"], "lookTarget");
}

// Mistyped intents and a world JSON of the wrong shapes (the resolver reads whatever the view holds) give
// records, never errors.
TEST(TargetResolver, HostileIntentsAndWorlds) {
  const char* const intents[] = {
      R"({"targetHint":"lookTarget"})",
      R"({"targetHint":{"kind":7,"strategy":["pointing"],"text":{"a":1}},"actionArguments":[1,2]})",
      R"({"intent":"fetch","actionArguments":{"targetEntity":"wolf","targetId":{"id":"x"}}})",
      R"({"intent":"attack","targetHint":{"strategy":"lookTarget_or_forward_direction","text":null}})",
      R"({"action":"dog_fetch","targetHint":{"targetEntityId":"skyrim:form:"}})",
      R"({"intent":"attack","targetHint":{"kind":"role","text":"\u0000 caf\u00e9 the"}})",
      R"([])",
      R"(null)",
      R"(12)",
  };
  const char* const worlds[] = {
      R"({"focus":[],"actors":"many","objects":{"nearby":{"id":"x"}},"player":{"hands":[1]},"quest":{"selected":7}})",
      R"({"focus":{"lookTarget":"wolf","pointing":{"target":[],"surface":"x","confidence":"high"},
          "forwardTargets":[null,false,{"id":null}],"heldItem":{"id":{}}},
          "companion":{"id":["pimlet"],"currentTarget":1},"actors":{"nearby":[null,{"id":"a:q","kind":"actor"}]}})",
      R"(null)",
  };
  for (const char* world_text : worlds) {
    // World starts from "{}" and view.world is then replaced directly, bypassing build_world_view,
    // so the resolver reads the malformed shapes as they are.
    World world("{}");
    world.view.world = parse(world_text);
    for (const char* intent : intents) {
      Json record;
      // The ASSERTs stop the loop at the first throw or non-object record. Every record must still
      // carry target, confidence, strategy and candidates.
      ASSERT_NO_THROW(record = world.resolver.resolve(parse(intent))) << world_text << " / " << intent;
      ASSERT_TRUE(record.is_object()) << intent;
      EXPECT_TRUE(record.contains("target") && record.contains("confidence") && record.contains("strategy") &&
                  record.contains("candidates"))
          << intent;
    }
  }
}

}  // namespace
}  // namespace pimlet::game
