/*
 * Decides whether a one-letter action code may be aimed at a target under a trigger by checking,
 * in turn, the refused targets, the verb table, the trigger word, picture targets, the object
 * table and a per-code target rule. Each lookup scans its jar world table in order and returns the
 * first row that matches. The value reads turn JSON values into numbers through js_text's Number
 * conversion and then pin them to a unit range. The text helpers pass through UTF-16, so that
 * String() and lower-casing follow js_text's rules.
 */
#include "life/action_codes.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "life/jar_world_tables.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// A picture target is "i" followed by at least one character, all of them ASCII digits: "i12"
// passes, while "i" and "i1a" do not.
bool is_picture_target(std::string_view target) {
  return target.size() > 1 && target.front() == 'i' &&
         std::all_of(target.begin() + 1, target.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only a single-character code can match, so "MX" is never in a set even though both of its
// letters are.
bool letter_in(std::string_view code, std::string_view letters) {
  return code.size() == 1 && letters.find(code.front()) != std::string_view::npos;
}

// Codes whose objects are narrowed to a fixed list; "-" in a list means no target is allowed.
struct TargetList {
  std::string_view code;
  std::array<std::string_view, 2> targets;
};

// Each listed code is decided by its row alone: for "Y", either no target ("-") or "t4" is
// allowed. An empty second entry can match only an empty target.
constexpr std::array<TargetList, 9> narrowed_targets{{
    {"F", {"t0", "t1"}},
    {"P", {"t0", "t1"}},
    {"E", {"t2", ""}},
    {"R", {"t3", ""}},
    {"U", {"t5", ""}},
    {"Y", {"-", "t4"}},
    {"Z", {"t4", ""}},
    {"H", {"-", "t5"}},
    {"X", {"t6", ""}},
}};

// The checks run in order. A listed code returns from its row before the letter sets are read, so
// "F", "P", "E", "R", "U" and "X" never reach them. Codes in NCDSTAKBGWV take no target, codes in
// the later sets must have one, and any other code accepts both.
bool object_allowed(std::string_view code, std::string_view target) {
  for (const auto& row : narrowed_targets) {
    if (row.code == code) return row.targets[0] == target || row.targets[1] == target;
  }
  if (letter_in(code, "NCDSTAKBGWV")) return target == "-";
  if (letter_in(code, "LMFPERIQU") && target == "-") return false;
  if (letter_in(code, "MILQX") && target == "-") return false;
  return true;
}

// NaN or infinity returns the fallback as given, even when it lies outside [low, high]. Other
// values are pinned to the bounds: 1.7 in [0, 1] gives 1.
double clamp_or(double x, double low, double high, double fallback) {
  if (!std::isfinite(x)) return fallback;
  return std::max(std::min(x, high), low);
}

}  // namespace

bool validate_action_code(std::string_view code, std::string_view target, std::string_view trigger) {
  if (target == "t7" || target == "t8") return false;
  if (!jar_verb_of(code)) return false;
  if (trigger != "quiet" && trigger != "meal" && trigger != "return") return false;
  if (is_picture_target(target)) return code == "M" || code == "I" || code == "L";
  if (target != "-" && !find_jar_object(target)) return false;
  return object_allowed(code, target);
}

const JarObject* find_jar_object(std::string_view id) {
  for (const auto& row : jar_object_table) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::optional<std::string_view> jar_sense_text(std::string_view id, std::string_view sense) {
  const JarObject* object = find_jar_object(id);
  if (!object) return std::nullopt;
  for (const auto& row : object->senses) {
    if (row.sense == sense) return row.text;
  }
  return std::nullopt;
}

std::optional<std::string_view> jar_verb_of(std::string_view code) {
  for (const auto& row : jar_verb_table) {
    if (row.letter == code) return row.word;
  }
  return std::nullopt;
}

std::optional<std::string_view> human_event_text(std::string_view key) {
  for (const auto& row : human_event_table) {
    if (row.key == key) return row.text;
  }
  return std::nullopt;
}

double clamp_unit_or(double x, double fallback) { return clamp_or(x, 0, 1, fallback); }

double json_unit_or(const nlohmann::ordered_json* value, double fallback) {
  return clamp_or(js_text::value_to_number(value), 0, 1, fallback);
}

double json_signed_unit_or(const nlohmann::ordered_json* value, double fallback) {
  return clamp_or(js_text::value_to_number(value), -1, 1, fallback);
}

std::string json_to_utf8_text(const nlohmann::ordered_json* value) {
  return js_text::utf16_to_utf8(js_text::to_string(value));
}

std::string lower_utf8(std::string text) {
  return js_text::utf16_to_utf8(js_text::lower(js_text::utf8_to_utf16(text)));
}

}  // namespace pimlet
