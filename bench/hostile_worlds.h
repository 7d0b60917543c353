#pragma once

// Game-world messages as a hostile page sends them, shared by the benchmarks that plan over them: the
// worlds whose records share one id and each bring a tag of their own (every merge into the shared
// record once scanned every tag gathered so far), and random worlds of at most one message (64 KiB
// compact) with shared and clashing ids, new tags and arrays on every record, and deep nesting.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet::bench {

using Json = nlohmann::ordered_json;

inline Json nearby_actors_world(Json nearby) { return {{"actors", {{"nearby", std::move(nearby)}}}}; }

// {"id":"a","tags":["t0"]}, {"id":"a","tags":["t1"]}, …: 1,000 are 26,913 bytes compact, 2,000 are 54,913.
inline Json new_tag_world(int count) {
  Json nearby = Json::array();
  for (int i = 0; i < count; ++i) nearby.push_back({{"id", "a"}, {"tags", {"t" + std::to_string(i)}}});
  return nearby_actors_world(std::move(nearby));
}

// 1,000 are 62,913 bytes compact.
inline Json named_new_tag_world(int count) {
  Json nearby = Json::array();
  for (int i = 0; i < count; ++i) {
    nearby.push_back({{"id", "bandit-1"}, {"name", "Bandit"}, {"kind", "npc"}, {"tags", {"t" + std::to_string(i)}}});
  }
  return nearby_actors_world(std::move(nearby));
}

// 1,000 are 57,023 bytes compact.
inline Json same_tag_world(int count) {
  Json nearby = Json::array();
  for (int i = 0; i < count; ++i) {
    nearby.push_back({{"id", "a"}, {"name", "Bandit"}, {"kind", "npc"}, {"tags", {"enemy"}}});
  }
  return nearby_actors_world(std::move(nearby));
}

constexpr std::size_t kMessageLimit = 65536;

// One record: an id from a small pool (spelled with other cases and blanks, so forms clash), other id
// members naming other records, a kind that may clash with a surface, a tag and an array member of its
// own, shared arrays, and now and then a member nested deep.
inline Json hostile_record(std::mt19937& random, int serial) {
  static const char* const kIds[] = {"a", "A ", "bandit-1", " Bandit-1", "0x000A1000", "b", "wolf"};
  static const char* const kKinds[] = {"actor", "environment", "item", "npc", ""};
  static const char* const kNames[] = {"Bandit", "", "XMarkerHeading", "unknown actor", "Wolf"};
  const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  const std::string own = std::to_string(serial);
  Json record = Json::object();
  record["id"] = kIds[pick(std::size(kIds))];
  if (pick(3) == 0) record["refId"] = kIds[pick(std::size(kIds))];
  if (pick(4) == 0) record["targetEntityId"] = kIds[pick(std::size(kIds))];
  record["kind"] = kKinds[pick(std::size(kKinds))];
  if (pick(2) == 0) record["name"] = kNames[pick(std::size(kNames))];
  Json tags = Json::array({"t" + own});
  if (pick(2) == 0) tags.push_back(pick(2) == 0 ? "Enemy" : " enemy ");
  if (pick(8) == 0) tags.push_back(serial);
  record["tags"] = std::move(tags);
  record["k" + own] = Json::array({serial});
  if (pick(2) == 0) record["weaponTypes"] = Json::array({"w" + own, "sword"});
  if (pick(4) == 0) record["equippedWeapons"] = Json::array({Json::array({"bow" + own})});
  if (pick(8) == 0) {
    Json nest = serial;
    const std::size_t depth = 1 + pick(100);
    for (std::size_t level = 0; level < depth; ++level) {
      nest = level % 2 == 0 ? Json::array({std::move(nest)}) : Json{{"n", std::move(nest)}};
    }
    record["raw"] = {{"id", kIds[pick(std::size(kIds))]}, {"deep", std::move(nest)}};
  }
  return record;
}

// A world of one message, spread over every list the world view reads and the focus members that
// are merged with the lists; its compact size is at most the message limit.
inline Json hostile_world(std::mt19937& random) {
  static const char* const kLists[][2] = {{"focus", "forwardTargets"}, {"actors", "nearby"},
                                          {"actors", "recentAttackers"}, {"objects", "nearby"},
                                          {"crime", "nearbyGuards"}};
  const std::size_t target = 8192 + random() % (kMessageLimit - 8192);
  Json world = {{"gameId", "pimlet_web"},
                {"companion", {{"id", "pimlet"}, {"health", 1}}},
                {"player", {{"id", "player"}, {"health", 1}}}};
  int serial = 0;
  world["focus"]["lookTarget"] = hostile_record(random, serial++);
  world["focus"]["pointing"] = {{"kind", "entity"}, {"target", hostile_record(random, serial++)}};
  std::size_t size = world.dump().size();
  std::vector<std::pair<std::size_t, std::size_t>> added;  // list and place, to take the last back
  while (size < target) {
    Json record = hostile_record(random, serial++);
    const std::size_t list = random() % std::size(kLists);
    Json& into = world[kLists[list][0]][kLists[list][1]];
    if (into.is_null()) into = Json::array();
    size += record.dump().size() + 1;
    into.push_back(std::move(record));
    added.emplace_back(list, into.size() - 1);
  }
  while (world.dump().size() > kMessageLimit && !added.empty()) {
    world[kLists[added.back().first][0]][kLists[added.back().first][1]].erase(added.back().second);
    added.pop_back();
  }
  return world;
}

// The same worlds in every run.
inline std::vector<Json> hostile_worlds(std::size_t count) {
  std::mt19937 random(132);
  std::vector<Json> worlds;
  for (std::size_t i = 0; i < count; ++i) worlds.push_back(hostile_world(random));
  return worlds;
}

}  // namespace pimlet::bench
