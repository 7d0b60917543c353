#pragma once

// The "comes before" tests by which the planner and the target resolver put candidates in order; every
// caller sorts with std::stable_sort, so elements that tie keep their input order. A key that reads NaN (a
// distance that is no number) is placed after every number and ties with other NaNs, which keeps each
// ordering a strict weak one.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// A text and its value, such as a plate's id and its distance.
using ScoredPair = std::pair<std::string, double>;

// A snapshot entry's short id and its entity.
struct CandidateEntry {
  std::string id;
  const Json* entity = nullptr;
};

struct ScoredCandidate {
  const Json* entity = nullptr;
  double score = 0;
  Json repair;  // null, or the misheard-name repair record
  bool nearby = false;
};

struct ScoredActor {
  const Json* entity = nullptr;
  double score = 0;
  Json repair;
  double threat = 0;
};

// The "distance" member when it is a JSON number, else NaN.
double strict_distance(const Json* entity);
// Number of "distance"; +infinity when absent or null.
double present_distance(const Json* entity);
// Number of "distance" (null gives 0); +infinity when that is not finite.
double finite_distance(const Json* entity);
// Number of "pickupOrder"; 0 when not finite or not above 0.
double pickup_order(const Json* entity);

bool order_scored_pairs(const ScoredPair& x, const ScoredPair& y);
bool order_by_strict_distance(const Json* x, const Json* y);
bool order_by_strict_distance(const CandidateEntry& x, const CandidateEntry& y);
bool order_by_strict_distance(const CandidateEntry* x, const CandidateEntry* y);
bool order_by_pickup(const Json* x, const Json* y);
bool order_by_distance_then_threat(const Json* x, const Json* y);
bool order_by_distance_then_name(const Json* x, const Json* y);
bool order_by_distance(const Json* x, const Json* y);
bool order_named_candidates(const ScoredCandidate& x, const ScoredCandidate& y);
bool order_hostile_first(const Json* x, const Json* y);
// by_threat is fixed by the caller for the whole sort.
bool order_scored_actors(const ScoredActor& x, const ScoredActor& y, bool by_threat);

}  // namespace pimlet::game
