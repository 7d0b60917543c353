/*
 * Builds the dog's first-person sentences for what he hears or sees from the senses record, and
 * his answer to a danger warning based on the belief's tone. sense_report handles the cases in
 * order: a missing record, a hack (hearing only), then an absent or falsy entry for the kind. Only
 * after those does it compose a sentence from the entry's direction and metres, plus either its
 * sound or its who and desk.
 */
#include "game/scenes/office/sense_reports.h"

#include <nlohmann/json.hpp>

#include "game/scenes/office/danger_belief.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using js_text::Json;

std::string text_of(const Json* value) { return js_text::utf16_to_utf8(js_text::to_string(value)); }

}  // namespace

std::string sense_report(const Json* senses, std::string_view kind) {
  if (!senses || senses->is_null()) return "Cannot make it out yet.";
  // The hack silences hearing only. A "seen" report still goes on to describe the robot, with a
  // frozen note.
  if (kind == "heard" && js_text::truthy(js_text::member(senses, "hacked"))) {
    return "The robots are frozen by your hack. No moving footsteps or servos right now.";
  }
  const Json* record = js_text::member(senses, std::string(kind).c_str());
  // For sight, a truthy "covered" means a desk blocks the view.
  if (!js_text::truthy(record)) {
    if (kind == "heard") return "No robot sounds close by. Doesn't mean it's safe.";
    return js_text::truthy(js_text::member(senses, "covered")) ? "Desk blocks my view. I can peek."
                                                               : "No robot in sight. Doesn't mean it's clear.";
  }
  const Json* metres = js_text::member(record, "metres");
  // Only the number 1 is one metre; the text "1" is not.
  const char* unit = metres && metres->is_number() && metres->get<double>() == 1 ? "metre" : "metres";
  const std::string distance = text_of(metres);
  const std::string direction = text_of(js_text::member(record, "direction"));
  if (kind == "heard") {
    const Json* sound = js_text::member(record, "sound");
    const bool servos = sound && sound->is_string() && sound->get_ref<const std::string&>() == "servos";
    // Example: sound "servos", direction "left", metres 3 gives "Servos, left, about 3 metres from
    // me."; any other sound reads as metal footsteps.
    return std::string(servos ? "Servos" : "Metal footsteps") + ", " + direction + ", about " + distance + " " + unit +
           " from me.";
  }
  std::string report =
      text_of(js_text::member(record, "who")) + ", " + direction + ", about " + distance + " " + unit + ".";
  // The hack note takes precedence, so the desk being scanned is mentioned only for a robot that
  // is not frozen.
  if (js_text::truthy(js_text::member(record, "hacked"))) {
    report += " Frozen by your hack.";
  } else if (const Json* desk = js_text::member(record, "desk"); js_text::truthy(desk)) {
    report += " Scanning " + text_of(desk) + ".";
  }
  return report;
}

std::string warning_reply(const DangerBelief& belief) {
  // Any tone other than "grave" or "convinced", including an empty one, gets the dismissive reply.
  const std::string_view tone = belief.tone();
  if (tone == "grave") return "Those are capture poles. Fuck. Get me out.";
  if (tone == "convinced") return "Okay. I believe you. Tell me where to go.";
  return "Danger? I\u2019m only afraid of the cat lady in HR.";
}

}  // namespace pimlet::game::office
