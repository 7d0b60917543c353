#pragma once

// The office step and plan records that the office rules produce, and the small lookups into the
// office world record ("state" with its "office", "entities", and "sensorOffice").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

struct OfficeStep {
  std::string name;
  std::string target = "-";
  std::optional<bool> run;
  std::string robot;

  bool operator==(const OfficeStep&) const = default;
};

struct OfficePlan {
  enum class Clarification { not_asked = 0, asked = 1, asked_with_tail = 2 };

  std::vector<OfficeStep> steps;
  std::optional<std::string> reply;
  std::optional<std::string> reason;
  Clarification clarification = Clarification::not_asked;
  std::string tail;
};

namespace office {

// The world's "state"."office"; null when absent.
const nlohmann::ordered_json* office_state(const nlohmann::ordered_json& world);
// The key of the first entity whose "id" is the given text.
std::optional<std::string> entity_key_for_id(const nlohmann::ordered_json& world, std::string_view id);
const nlohmann::ordered_json* entity_by_key(const nlohmann::ordered_json& world, std::string_view key);
// Absent equals absent; numbers compare by their double values; otherwise JSON equality.
bool json_equal(const nlohmann::ordered_json* a, const nlohmann::ordered_json* b);

OfficeStep make_step(std::string name, std::string target);
OfficePlan plan_of(OfficeStep step);
// The single step ("none", "-") with a spoken reply.
OfficePlan answer_plan(std::string reply, std::string reason);
bool names_any(const OfficePlan& plan, const std::vector<std::string_view>& names);

}  // namespace office
}  // namespace pimlet::game
