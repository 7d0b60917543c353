/*
 * Follows the office world through snapshots, page events, action results and the clock.
 * world_state marks the belief grave the first time officers appear and ends an answered call once
 * the office phase leaves "live". game_event handles phone pickup, hang-up and mission end.
 * ambient schedules a scanner warning when an officer prepares to scan the player's cell, and tick
 * speaks it after a delay only if that inspection is still pending and nobody is busy.
 * phone_answered, scanner_line_due (-1 when nothing is scheduled), pending_inspection and
 * warned_inspection are the state these methods share.
 */
#include "game/host/office_runtime.h"

#include <string>
#include <utility>

#include "game/host/runtime_support.h"
#include "game/scenes/visits/game_visit.h"
#include "text/code_units.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// Noted into the world once, the first time a snapshot shows any officers.
constexpr char16_t kCctvNote[] =
    u"CCTV evidence: Three Animal Control robots entered with capture poles. Two are approaching your "
    u"workstation, where one will scan underneath the desk; the independent searcher checks elsewhere. The "
    u"threat is real.";
constexpr char16_t kAnsweredNote[] = u"Pimlet answered the office phone.";
constexpr char16_t kScannerLine[] = u"Amber scanner on my desk. Where next?";
// Catalog entries read through catalog_text and catalog_wtext.
constexpr std::size_t kPhoneEventEntry = 41;
constexpr std::size_t kPhoneLineEntry = 91;
constexpr std::size_t kPhoneOtherLineEntry = 92;
// Milliseconds between ambient scheduling the scanner line and the earliest tick that may speak
// it.
constexpr double kScannerDelayMs = 150;
// The human must have been silent at least this many milliseconds for the scanner line to play.
constexpr double kScannerQuietMs = 800;
// A scan closer than this is too late to warn about.
constexpr double kScanWarnSeconds = 3;
// Limits in UTF-16 code units: noise and failure notes are cut to kNoteUnits, peek descriptions to
// kPeekUnits.
constexpr std::size_t kNoteUnits = 300;
constexpr std::size_t kPeekUnits = 220;

// One key per inspection and cell, so "insp7" on "c3" gives "insp7:c3"; missing fields leave empty
// parts, down to ":".
std::string inspection_key(const nlohmann::ordered_json& officer) {
  return game::field_text(officer, "inspectionId", "") + ":" + game::field_text(officer, "targetCell", "");
}

// Null when there is no office or its "officers" member is not an array.
const nlohmann::ordered_json* officers_of(const nlohmann::ordered_json* office) {
  if (office == nullptr) return nullptr;
  auto found = office->find("officers");
  return found != office->end() && found->is_array() ? &*found : nullptr;
}

std::u16string note_text(const nlohmann::ordered_json& event, std::size_t limit) {
  return std::u16string(utf16_head(js_text::utf8_to_utf16(game::field_text(event, "text", "")), limit));
}

}  // namespace

// Returns false unchanged when the base runtime rejects the snapshot. Once grave is set, the
// officer check is skipped.
bool OfficeRuntime::world_state(const nlohmann::ordered_json& snapshot, double now) {
  if (!CompanionRuntime::world_state(snapshot, now)) return false;
  if (!belief.grave && snapshot.is_object()) {
    auto office = snapshot.find("office");
    if (office != snapshot.end() && office->is_object()) {
      auto officers = office->find("officers");
      if (officers != office->end() && officers->is_array() && !officers->empty()) {
        belief.grave = true;
        world.note_event(kCctvNote);
      }
    }
  }
  // During a call, a snapshot with no office or a phase other than "live" ends it.
  if (phone_answered) {
    const nlohmann::ordered_json* office = latest_office();
    if (office == nullptr || game::field_text(*office, "phase", "") != "live") end_call("telephone disconnected", now);
  }
  return true;
}

// "world_loaded" always reaches the base runtime; every other event is ignored until the world is
// loaded.
void OfficeRuntime::game_event(const nlohmann::ordered_json& event, double now) {
  raise_clock(now);
  const std::string type = game::field_text(event, "type", "");
  if (type == "world_loaded") {
    CompanionRuntime::game_event(event, now);
    return;
  }
  if (!world_loaded) return;
  if (type == "office_phone_hung_up") {
    if (phone_answered) end_call("receiver replaced", now);
  } else if (type == "office_ended") {
    // The visit gets the last snapshot before the call ends.
    if (visit && world.snapshot()) visit->update(*world.snapshot());
    end_call("mission ended", now);
  } else if (type == "office_phone_answered") {
    const nlohmann::ordered_json* office = latest_office();
    // Ignored if the call was already answered or ended, or the office is not live, so a repeated
    // pickup event does nothing.
    if (phone_answered || call_ended || office == nullptr || game::field_text(*office, "phase", "") != "live") return;
    send({{"type", "pipeline_reset"}, {"reason", "phone answered"}});
    // Set before ambient runs, so that ambient starts the visit from the latest snapshot.
    phone_answered = true;
    ambient(now);
    world.note_event(kAnsweredNote);
    // Generations 0 and 1 speak one of two catalog lines with even odds; later generations let the
    // brain answer.
    if (restart_generation < 2) {
      const std::size_t entry = random() < 0.5 ? kPhoneLineEntry : kPhoneOtherLineEntry;
      office_line("office phone", "annoyed", catalog_wtext(entry), now);
    } else {
      // A later attempt: the brain answers the call in its own words.
      Utterance call;
      call.source = "event";
      call.reason = "office phone";
      call.temperature = 0.9;
      CompanionRuntime::human_utterance(catalog_text(kPhoneEventEntry), call, now);
    }
  } else if (type == "office_noise" || type == "action_failed") {
    if (ready()) world.note_event(note_text(event, kNoteUnits));
  }
}

// The peek description is captured before CompanionRuntime::action_result processes the result,
// and spoken only afterwards.
void OfficeRuntime::action_result(const nlohmann::ordered_json& result, double now) {
  raise_clock(now);
  std::optional<std::u16string> description;
  if (action_batch && action_batch->next_index < action_batch->steps.size()) {
    const nlohmann::json& action = action_batch->steps[action_batch->next_index];
    const std::string id = game::field_text(action, "id", "");
    // The result must carry the batch's dispatch id, be for the pending dog_observe and its
    // target, and be both terminal and successful.
    const bool peek = result.is_object() && game::field_text(result, "dispatchId", "") == action_batch->dispatch_id &&
                      id == "dog_observe" && game::field_text(result, "actionId", "") == id &&
                      game::field_text(result, "targetId", "") == game::field_text(action, "targetId", "") &&
                      game::field_flag(result, "terminal") && game::field_flag(result, "succeeded");
    if (peek) {
      auto inspection = result.find("inspection");
      if (inspection != result.end() && inspection->is_object()) {
        const std::string text = game::field_text(*inspection, "description", "");
        if (!text.empty()) description = js_text::utf8_to_utf16(text);
      }
    }
  }
  CompanionRuntime::action_result(result, now);
  // Played only when the companion is ready, visible and idle with no batch left, and cut to
  // kPeekUnits.
  if (description && ready() && visible && !turn && !active && !playing && !action_batch) {
    office_line("office peek", "quiet", utf16_head(*description, kPeekUnits), now);
  }
}

void OfficeRuntime::ambient(double now) {
  const std::shared_ptr<const game::Json>& latest = world.snapshot();
  // Once the phone is answered, each ambient pass starts the visit, ignoring the result, and feeds
  // it the latest snapshot.
  if (phone_answered && visit && latest) {
    (void)visit->start(*latest);
    visit->update(*latest);
  }
  const nlohmann::ordered_json* office = latest_office();
  const nlohmann::ordered_json* warning = nullptr;
  // Takes the first officer in the "warning" stage that targets the office's current cell.
  if (const nlohmann::ordered_json* officers = officers_of(office)) {
    const std::string cell = game::field_text(*office, "cell", "");
    for (const nlohmann::ordered_json& officer : *officers) {
      if (officer.is_object() && game::field_text(officer, "stage", "") == "warning" &&
          game::field_text(officer, "targetCell", "") == cell) {
        warning = &officer;
        break;
      }
    }
  }
  // A missing scanIn reads as 0, so like any value under kScanWarnSeconds it schedules nothing.
  if (ready() && warning != nullptr && game::field_number(*warning, "scanIn", 0) >= kScanWarnSeconds) {
    const std::string key = inspection_key(*warning);
    // Schedules only an inspection not yet warned about and only when nothing is already due; at
    // now=1000 the line is due at 1150.
    if (key != warned_inspection && scanner_line_due < 0) {
      scanner_line_due = now + kScannerDelayMs;
      pending_inspection = key;
    }
  }
  prepare_context(now);
}

void OfficeRuntime::tick(double now) {
  raise_clock(now);
  if (scanner_line_due >= 0 && now >= scanner_line_due) {
    // Cleared first, so each schedule gets exactly one attempt even when the checks below fail.
    scanner_line_due = -1;
    const nlohmann::ordered_json* office = latest_office();
    const nlohmann::ordered_json* officer = nullptr;
    if (const nlohmann::ordered_json* officers = officers_of(office)) {
      for (const nlohmann::ordered_json& candidate : *officers) {
        if (candidate.is_object() && inspection_key(candidate) == pending_inspection) {
          officer = &candidate;
          break;
        }
      }
    }
    // Rechecked against the latest snapshot, since the officer may have changed stage, cell or
    // timing during the delay.
    const bool still_due = officer != nullptr && game::field_text(*officer, "stage", "") == "warning" &&
                           game::field_text(*officer, "targetCell", "") == game::field_text(*office, "cell", "") &&
                           game::field_number(*officer, "scanIn", 0) >= kScanWarnSeconds;
    if (ready() && visible && app_audio && !reactions.quiet && !turn && !active && !playing &&
        now - last_human_speech_at >= kScannerQuietMs && still_due) {
      // Recorded so ambient does not schedule this inspection again.
      warned_inspection = pending_inspection;
      office_line("office scanner", "quiet", kScannerLine, now);
    }
  }
  CompanionRuntime::tick(now);
}

void OfficeRuntime::stop(double now) {
  // Drops any scheduled scanner line so it cannot fire after the stop.
  scanner_line_due = -1;
  CompanionRuntime::stop(now);
}

void OfficeRuntime::partial_speech(const std::string& partial, const std::string& turn_id, double now) {
  // Partial speech is dropped until ready, like speech starts below.
  if (ready()) CompanionRuntime::partial_speech(partial, turn_id, now);
}

void OfficeRuntime::speech_started(const std::string& turn_id, double now, bool confirmed) {
  if (ready()) CompanionRuntime::speech_started(turn_id, now, confirmed);
}

}  // namespace pimlet
