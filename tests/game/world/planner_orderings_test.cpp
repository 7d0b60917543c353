/*
 * Tests the comparison functions the planner sorts entities and scored records with. Each serves
 * as the ordering for std::stable_sort, so equal elements keep their input order, and the expected
 * id strings show both the ranking and where ties and unreadable values fall. The Readings test
 * pins the three distance readers the orderings rest on: strict, present and finite.
 */
#include "game/world/planner_orderings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const std::string& text) { return parse_json<Json>(text); }

// Sorts the entities of a JSON array stably and names them by their "id".
std::string sorted_ids(const Json& entities, const std::function<bool(const Json*, const Json*)>& before) {
  // Sorts pointers rather than copies so the comparators receive the const Json* they take; every
  // entity needs a string id for the joined result.
  std::vector<const Json*> list;
  for (const Json& entity : entities) list.push_back(&entity);
  std::stable_sort(list.begin(), list.end(), before);
  std::string ids;
  for (const Json* entity : list) ids += (ids.empty() ? "" : ",") + (*entity)["id"].get<std::string>();
  return ids;
}

// Missing and null distances sort after numbers in input order. order_by_distance reads numeric
// text as a number, but the strict ordering does not, so "2" lands after 5. pickupOrder sorts
// descending with absent last. Equal distances fall back to higher threat, or to name order where
// a precedes ab. Hostile entities, by tag or relation, come first, nearest first among them.
TEST(PlannerOrderings, EntityOrderings) {
  using Order = bool (*)(const Json*, const Json*);
  const struct {
    const char* name;
    Order before;
    const char* entities;
    const char* expected;
  } cases[] = {
      {"distance", order_by_distance,
       R"([{"id":"5","distance":5},{"id":"absent"},{"id":"3","distance":3},{"id":"null","distance":null}])",
       "3,5,absent,null"},
      {"distance text", order_by_distance, R"([{"id":"8","distance":8},{"id":"7","distance":"7"}])", "7,8"},
      // A distance that is no number goes after every number, the infinite ones included, in input order.
      {"distance nan", order_by_distance,
       R"([{"id":"1","distance":1},{"id":"5","distance":5},{"id":"x","distance":"x"},{"id":"3","distance":3},
           {"id":"inf"},{"id":"y","distance":"y"},{"id":"0","distance":0}])",
       "0,1,3,5,inf,x,y"},
      {"pickup", order_by_pickup,
       R"([{"id":"3","pickupOrder":3},{"id":"-1","pickupOrder":-1},{"id":"absent"},{"id":"5","pickupOrder":5}])",
       "5,3,-1,absent"},
      {"hostile distance", order_by_distance_then_threat,
       R"([{"id":"plain","distance":7},{"id":"0.9","distance":7,"threat":0.9},{"id":"far","distance":9,"threat":5}])",
       "0.9,plain,far"},
      {"readable", order_by_distance_then_name,
       R"([{"id":"b","name":"b","distance":2},{"id":"ab","name":"ab","distance":2},{"id":"a","name":"a","distance":2},
           {"id":"none","name":"a"}])",
       "a,ab,b,none"},
      {"strict distance", order_by_strict_distance,
       R"([{"id":"1","distance":1},{"id":"5","distance":5},{"id":"x","distance":"2"},{"id":"3","distance":3},
           {"id":"null","distance":null}])",
       "1,3,5,x,null"},
      {"hostile first", order_hostile_first,
       R"([{"id":"friend","distance":1},{"id":"far foe","tags":["enemy"],"distance":50},
           {"id":"near foe","relation":"hostile","distance":10}])",
       "near foe,far foe,friend"},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_ids(parse(c.entities), c.before), c.expected) << c.name;
}

// Pairs rank by ascending value with NaN last and ties kept in order: d 0.5, b 1.0, then a and c
// at 2.0, then n, giving dbacn.
TEST(PlannerOrderings, RecordOrderings) {
  std::vector<ScoredPair> pairs = {{"a", 2.0}, {"b", 1.0}, {"c", 2.0}, {"n", std::nan("")}, {"d", 0.5}};
  std::stable_sort(pairs.begin(), pairs.end(), order_scored_pairs);
  std::string order;
  for (const auto& [id, value] : pairs) order += id;
  EXPECT_EQ(order, "dbacn");

  const Json entities = parse(R"([{"distance":1,"threat":0.1},{"distance":9,"threat":0.9},{"distance":5}])");
  // The higher score 4.0 comes first; among the 3.0 ties the one whose last field is true leads,
  // although its distance of 9 is the largest.
  std::vector<ScoredCandidate> named = {{&entities[0], 3.0, nullptr, false},
                                        {&entities[1], 3.0, nullptr, true},
                                        {&entities[2], 4.0, nullptr, false},
                                        {&entities[0], 3.0, nullptr, false}};
  std::stable_sort(named.begin(), named.end(), order_named_candidates);
  EXPECT_EQ(named[0].entity, &entities[2]);
  EXPECT_EQ(named[1].entity, &entities[1]) << "the nearby record first regardless of distance";

  // With by_threat the actor whose last field is 4.0 leads despite its lower second field; without
  // it the 5.0 leads, and between entities 0 and 2 at equal values distance 1 beats 5.
  const std::vector<ScoredActor> actors = {
      {&entities[0], 5.0, nullptr, 1.0}, {&entities[1], 2.0, nullptr, 4.0}, {&entities[2], 5.0, nullptr, 1.0}};
  for (const bool by_threat : {true, false}) {
    std::vector<ScoredActor> sorted = actors;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const ScoredActor& x, const ScoredActor& y) { return order_scored_actors(x, y, by_threat); });
    EXPECT_EQ(sorted[0].entity, by_threat ? &entities[1] : &entities[0]) << by_threat;
    EXPECT_EQ(sorted[by_threat ? 1 : 0].entity, &entities[0]) << "equal scores: the nearer first";
  }

  // An entry with no entity goes last under the strict distance ordering.
  std::vector<CandidateEntry> entries = {{"o1", &entities[1]}, {"o2", nullptr}, {"o0", &entities[0]}};
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CandidateEntry& x, const CandidateEntry& y) { return order_by_strict_distance(x, y); });
  EXPECT_EQ(entries[0].id, "o0");
  EXPECT_EQ(entries[2].id, "o2");
}

// strict_distance gives NaN for null and for numeric text. present_distance gives infinity for
// null or for no entity, and reads "7" as 7 and true as 1. finite_distance gives 0 for null but
// infinity for a missing member.
TEST(PlannerOrderings, Readings) {
  const Json e = parse(R"([{"distance":null},{"distance":"7"},{"distance":true},{}])");
  EXPECT_TRUE(std::isnan(strict_distance(&e[0])));
  EXPECT_TRUE(std::isinf(present_distance(&e[0])));
  EXPECT_EQ(finite_distance(&e[0]), 0);
  EXPECT_TRUE(std::isnan(strict_distance(&e[1])));
  EXPECT_EQ(present_distance(&e[1]), 7);
  EXPECT_EQ(present_distance(&e[2]), 1);
  EXPECT_TRUE(std::isinf(finite_distance(&e[3])));
  EXPECT_TRUE(std::isinf(present_distance(nullptr)));
}

}  // namespace
}  // namespace pimlet::game
