#include "game/actions/command_policies.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
std::u16string text(const Json* value) { return js_text::string_or(value, u""); }
double number(const Json* value) { return js_text::value_to_number(value); }

void add_lowered_tags(std::vector<std::u16string>& out, const Json* tags) {
  if (tags == nullptr || !tags->is_array()) return;
  for (const Json& tag : *tags) {
    std::u16string lowered = lowered_text(&tag);
    if (!lowered.empty()) out.push_back(std::move(lowered));
  }
}

// The target's own tags and those of its game record, lowered, without empty ones.
std::vector<std::u16string> target_tags(const Json* target) {
  std::vector<std::u16string> tags;
  add_lowered_tags(tags, member(target, "tags"));
  add_lowered_tags(tags, member(member(target, "raw"), "tags"));
  return tags;
}

bool contains(const std::vector<std::u16string>& values, const std::u16string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

Json refusal(std::u16string_view reason, std::u16string_view risk, double severity, const char* policy) {
  Json result = Json::object();
  result["reason"] = js_text::utf16_to_utf8(reason);
  result["risk"] = js_text::utf16_to_utf8(risk);
  result["severity"] = severity;
  result["policy"] = policy;
  return result;
}

// A rule fires when it names an emotion and every limit it sets holds for the standing temperament.
bool rule_fires(const Json* rule, const Json* target, std::u16string& emotion) {
  std::vector<std::u16string> wanted;
  add_lowered_tags(wanted, member(rule, "targetTagsAny"));
  if (!wanted.empty()) {
    const std::vector<std::u16string> tags = target_tags(target);
    if (std::none_of(wanted.begin(), wanted.end(), [&](const std::u16string& tag) { return contains(tags, tag); })) {
      return false;
    }
  }
  emotion = text(js_text::first_truthy({member(rule, "emotion"), member(rule, "key")}));
  if (emotion.empty()) return false;
  const double threshold = number(member(rule, "threshold"));
  if (!std::isfinite(threshold) || threshold > standing_emotion_intensity) return false;
  const double max_obedience = number(member(rule, "maxObedience"));
  if (std::isfinite(max_obedience) && max_obedience < standing_obedience) return false;
  const double min_affinity = number(member(rule, "minAffinity"));
  if (std::isfinite(min_affinity) && min_affinity > standing_affinity) return false;
  const double min_trust = number(member(rule, "minTrust"));
  return !(std::isfinite(min_trust) && min_trust > standing_trust);
}

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0; }

}  // namespace

Json check_refusal_policy(const Json* entry, const Json* target) {
  const Json* policy = member(entry, "refusalPolicy");
  if (text(member(policy, "kind")) != u"temperament") return nullptr;

  std::vector<const Json*> rules;
  const Json* listed = member(policy, "rules");
  if (listed != nullptr && listed->is_array() && !listed->empty()) {
    for (const Json& rule : *listed) rules.push_back(&rule);
  } else {
    rules.push_back(policy);
  }

  for (const Json* rule : rules) {
    std::u16string emotion;
    if (!rule_fires(rule, target, emotion)) continue;
    std::u16string reason = text(js_text::first_truthy({member(rule, "reason"), member(policy, "reason")}));
    if (reason.empty()) reason = emotion + u" overrides the command";
    std::u16string risk = js_text::truthy(member(rule, "risk")) ? text(member(rule, "risk")) : std::u16string();
    if (risk.empty()) risk = emotion;
    return refusal(reason, risk, 0.0, "temperament");
  }
  return nullptr;
}

Json check_command_distance(const Json* entry, const Json* target) {
  const std::vector<std::u16string> tags = target_tags(target);
  const double general = finite_or_zero(number(member(entry, "maxCommandDistanceUnits")));
  const double arrow = finite_or_zero(number(member(entry, "maxArrowImpactCommandDistanceUnits")));
  const double limit = contains(tags, u"player_arrow_impact") && arrow > 0 ? arrow : general;
  if (limit <= 0) return nullptr;

  double distance = NAN;
  const Json* own = member(target, "distance");
  const Json* raw = member(member(target, "raw"), "distance");
  if (own != nullptr && !own->is_null()) {
    distance = number(own);
  } else if (raw != nullptr) {
    distance = number(raw);
  }
  if (!std::isfinite(distance) || limit >= distance) return nullptr;
  return refusal(u"that spot is far from the player \u2014 you do not want to be sent away off on your own", u"too_far",
                 std::clamp(distance / limit - 1, 0.0, 1.0), "distance");
}

Json check_command_policies(const Json* entry, const Json* target) {
  if (entry == nullptr) return nullptr;
  Json temperament = check_refusal_policy(entry, target);
  if (!temperament.is_null()) return temperament;
  return check_command_distance(entry, target);
}

}  // namespace pimlet::game
