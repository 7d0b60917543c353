/*
 * Builds the text that describes the office to the language model. state_prompt copies a fixed set
 * of office members into a JSON block, with positions rounded to tenths and the hack record
 * reduced. It then adds one pipe-separated row per officer, the opening line from the danger
 * belief, any pending wait-for-clear order, and the relative cubicle slots with their entity keys
 * and codes. js_round and number_member are the numeric helpers this relies on.
 */
#include "game/scenes/office/office_prompts.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "game/scenes/office/danger_belief.h"
#include "game/scenes/office/floor_map.h"
#include "game/scenes/office/office_plan.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using js_text::Json;

std::string text_of(const Json* value) { return js_text::utf16_to_utf8(js_text::to_string(value)); }

// For example, 3.14159 becomes 31.4159, rounds to 31 and gives 3.1.
double tenths(double value) { return js_round(value * 10) / 10; }

// The columns follow the order of the OFFICERS header line in state_prompt.
std::string officer_row(const Json& officer) {
  const Json* target = js_text::member(&officer, "targetCell");
  const Json* nearby = js_text::member(&officer, "nearby");
  const Json* scan = js_text::member(&officer, "scanIn");
  std::string row = text_of(js_text::member(&officer, "id"));
  row += " | " + text_of(js_text::member(&officer, "sector"));
  row += " | " + text_of(js_text::member(&officer, "role"));
  row += " | " + text_of(js_text::member(&officer, "activity"));
  row += " | " + (js_text::truthy(target) ? text_of(target) : std::string("none"));
  row += " | " + js_text::utf16_to_utf8(js_text::number_to_string(js_round(number_member(officer, "distance"))));
  row += " | " + text_of(nearby);
  // Only an absent or null scanIn prints "-", so a scan of 0 seconds still prints as 0.
  row += " | " + (scan && !scan->is_null() ? text_of(scan) : std::string("-"));
  return row;
}

}  // namespace

// Halves always round upward rather than away from zero: 2.5 gives 3 and -2.5 gives -2. NaN and
// infinities pass through unchanged.
double js_round(double value) {
  if (!std::isfinite(value)) return value;
  const double down = std::floor(value);
  return value - down >= 0.5 ? down + 1 : down;
}

double number_member(const Json& value, const char* name) {
  return js_text::value_to_number(js_text::member(&value, name));
}

Json round_position(const Json& value) {
  // A falsy value such as null is returned as it is, not as zeroed coordinates.
  if (!js_text::truthy(&value)) return value;
  Json rounded = Json::object();
  rounded["x"] = tenths(number_member(value, "x"));
  rounded["z"] = tenths(number_member(value, "z"));
  return rounded;
}

void copy_member(const Json& source, Json& target, const char* name) {
  if (const Json* value = js_text::find_member(&source, name)) target[name] = *value;
}

// The tone is upper-cased by ASCII letters only. On a retry, a skeptical or dismissive tone adds
// an order to invent new dialogue instead of reusing the named jokes.
std::string opening_prompt(const DangerBelief& belief) {
  const std::string_view tone = belief.tone();
  std::string upper(tone);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string head = "FIRST ATTEMPT";
  if (belief.attempt > 1) {
    head = "RETRY OPENING";
    if (tone == "skeptical" || tone == "dismissive") {
      head +=
          ": Invent fresh office dialogue; do not reuse the HR-cat-lady joke, promotion joke or Senior Director "
          "pickup.";
    }
  }
  return head + "\nDANGER UNDERSTANDING: " + upper + "\n";
}

std::string state_prompt(const Json& world, const DangerBelief& belief) {
  const Json& office = js_text::as_object(office_state(world));
  Json shown = Json::object();
  // Members absent from the office are skipped; officers are left out here because they are
  // printed as rows below.
  for (const char* name :
       {"cell", "position", "facing", "seated", "hidden", "moving", "camera", "signal", "hack", "props", "lastNoise",
        "interacting", "senses", "lastPeek", "timeBucket", "shutters", "liftOpen"}) {
    const Json* value = js_text::find_member(&office, name);
    if (!value) continue;
    const std::string_view member = name;
    if (member == "position" || member == "facing") {
      shown[name] = round_position(*value);
    } else if (member == "hack") {
      // A falsy hack is omitted entirely, while a truthy one keeps only "used" and the remaining
      // time rounded to tenths.
      if (!js_text::truthy(value)) continue;
      Json hack = Json::object();
      copy_member(*value, hack, "used");
      hack["remaining"] = tenths(number_member(*value, "remaining"));
      shown[name] = std::move(hack);
    } else {
      shown[name] = *value;
    }
  }
  std::string out = "OFFICE\n" + js_text::utf16_to_utf8(js_text::to_js_json(shown)) + "\n";
  out +=
      "OFFICERS (id | sector | role | activity | targetCell | distance metres | nearby | scan seconds; none means "
      "not targeting a desk)\n";
  const Json& officers = js_text::as_array(js_text::find_member(&office, "officers"));
  // An empty officer list prints "none" so the table is never blank.
  if (officers.empty()) {
    out += "none";
  } else {
    for (std::size_t i = 0; i < officers.size(); ++i) {
      if (i > 0) out += "\n";
      out += officer_row(officers[i]);
    }
  }
  out += "\n";
  out += opening_prompt(belief);
  if (const Json* waiting = js_text::find_member(&office, "waitingForClear"); js_text::truthy(waiting)) {
    const Json& robot_ids = js_text::as_array(js_text::member(waiting, "robotIds"));
    std::string ids;
    for (std::size_t i = 0; i < robot_ids.size(); ++i) {
      if (i > 0) ids += ",";
      ids += text_of(&robot_ids[i]);
    }
    const Json* destination = js_text::member(waiting, "destination");
    out += "PENDING: holding for robots " + ids + "; destination " +
           (js_text::truthy(destination) ? text_of(destination) : std::string("none")) +
           ". Do not replace this order during conversation.\n";
  }
  out += "RELATIVE CUBICLES (at speech onset; null means none that way)\n";
  const RelativeCubicles relative = relative_cubicles(world);
  // When the relative map is not found, the header line is followed by an empty line.
  if (relative.found) {
    for (std::size_t i = 0; i < relative_slot_names.size(); ++i) {
      if (i > 0) out += "; ";
      out += std::string(relative_slot_names[i]) + "=";
      const Cubicle* c = relative.slot(relative_slot_names[i]);
      if (!c) {
        out += "null";
        continue;
      }
      // "undefined" is printed when no entity carries the cubicle's id.
      out += entity_key_for_id(world, c->id).value_or("undefined") + " (" + c->code + ")";
    }
  }
  out += "\n";
  return out;
}

}  // namespace pimlet::game::office
