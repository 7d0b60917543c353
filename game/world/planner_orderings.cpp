/*
 * Supplies the comparison predicates that std::stable_sort uses over planner candidates. Each
 * predicate reads one or more keys per element: a distance read in one of three ways, a pickup
 * order, a score, a threat or a hostility test. The keys are compared through smaller_first or
 * larger_first. Both return a three-way result, so the next key is consulted only on a tie.
 */
#include "game/world/planner_orderings.h"

#include <cmath>
#include <limits>

#include "game/world/entity_tests.h"
#include "text/js_json.h"

namespace pimlet::game {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// -1 when a comes first, 1 when b does, 0 on a tie; a NaN comes after every number and ties with a NaN.
int smaller_first(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Descending twin of smaller_first with the same NaN rule: larger_first(NaN, 5) is 1, so a NaN
// still sorts last rather than first.
int larger_first(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return a > b ? -1 : (b > a ? 1 : 0);
}

const Json* distance_member(const Json* entity) { return js_text::member(entity, "distance"); }

}  // namespace

double strict_distance(const Json* entity) {
  const Json* distance = distance_member(entity);
  // Only a JSON number counts; a distance given as text yields NaN and so sorts after every
  // numeric distance.
  return distance != nullptr && distance->is_number() ? distance->get<double>() : std::nan("");
}

double present_distance(const Json* entity) {
  const Json* distance = distance_member(entity);
  // Absent or null reads as +infinity, which sorts after every real distance but before a NaN.
  if (distance == nullptr || distance->is_null()) return infinity;
  return js_text::value_to_number(distance);
}

double finite_distance(const Json* entity) {
  const double distance = js_text::value_to_number(distance_member(entity));
  // NaN and both infinities collapse to +infinity, so a distance of -infinity does not sort first.
  return std::isfinite(distance) ? distance : infinity;
}

double pickup_order(const Json* entity) {
  const double order = js_text::value_to_number(js_text::member(entity, "pickupOrder"));
  // Negative, zero and non-finite orders become 0, which order_by_pickup's descending sort puts
  // last. For example, orders 3, -1 and 7 sort as 7, 3, -1.
  return std::isfinite(order) && order > 0 ? order : 0;
}

bool order_scored_pairs(const ScoredPair& x, const ScoredPair& y) { return smaller_first(x.second, y.second) < 0; }

bool order_by_strict_distance(const Json* x, const Json* y) {
  return smaller_first(strict_distance(x), strict_distance(y)) < 0;
}

bool order_by_strict_distance(const CandidateEntry& x, const CandidateEntry& y) {
  return order_by_strict_distance(x.entity, y.entity);
}

bool order_by_strict_distance(const CandidateEntry* x, const CandidateEntry* y) {
  // A null entry is passed on as a null entity rather than dereferenced.
  return order_by_strict_distance(x == nullptr ? nullptr : x->entity, y == nullptr ? nullptr : y->entity);
}

bool order_by_pickup(const Json* x, const Json* y) { return larger_first(pickup_order(x), pickup_order(y)) < 0; }

bool order_by_distance_then_threat(const Json* x, const Json* y) {
  // A nonzero result settles the order; on equal distances the higher stored threat comes first.
  if (const int by_distance = smaller_first(present_distance(x), present_distance(y))) return by_distance < 0;
  return larger_first(stored_threat(x), stored_threat(y)) < 0;
}

bool order_by_distance_then_name(const Json* x, const Json* y) {
  if (const int by_distance = smaller_first(present_distance(x), present_distance(y))) return by_distance < 0;
  // std::u16string compares char16_t units as unsigned values, a proper prefix first.
  return entity_name_or_id(x) < entity_name_or_id(y);
}

bool order_by_distance(const Json* x, const Json* y) {
  return smaller_first(present_distance(x), present_distance(y)) < 0;
}

bool order_named_candidates(const ScoredCandidate& x, const ScoredCandidate& y) {
  if (const int by_score = larger_first(x.score, y.score)) return by_score < 0;
  // Two NaN scores tie here and go on to the next keys, which keeps the ordering a strict weak one.
  if (x.nearby != y.nearby) return x.nearby;
  // Among equal scores, nearby candidates come before the rest, and distance decides whatever is
  // still tied.
  return smaller_first(present_distance(x.entity), present_distance(y.entity)) < 0;
}

bool order_hostile_first(const Json* x, const Json* y) {
  const bool x_hostile = is_hostile_entity(x);
  // Hostile entities come before non-hostile ones; within each group the nearest comes first, then
  // the higher stored threat.
  if (x_hostile != is_hostile_entity(y)) return x_hostile;
  return order_by_distance_then_threat(x, y);
}

bool order_scored_actors(const ScoredActor& x, const ScoredActor& y, bool by_threat) {
  if (by_threat) {
    // With by_threat set, the actor's own threat field leads; score, distance and the entity's
    // stored threat follow in that order.
    if (const int by_threat_value = larger_first(x.threat, y.threat)) return by_threat_value < 0;
  }
  if (const int by_score = larger_first(x.score, y.score)) return by_score < 0;
  return order_by_distance_then_threat(x.entity, y.entity);
}

}  // namespace pimlet::game
