// life.json: the wants, encounters, evidence and dispositions of LifeState.

#include <cmath>
#include <cstdint>

#include "game/actions/json_reads.h"
#include "life/life_state.h"
#include "text/js_json.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// A missing member falls back to "" here and to 0 in number_of.
std::string text_of(const Json& row, const char* name) { return game::json_text_or(js_text::member(&row, name), ""); }

double number_of(const Json& row, const char* name) { return game::json_number_or(js_text::member(&row, name), 0); }

// Whole counts outside the 32-bit range take the nearest bound rather than an undefined conversion.
std::int32_t count_of(const Json& row, const char* name) {
  // Examples: 3.9 gives 3, -2.7 gives -2, 5e9 gives INT32_MAX.
  const double n = std::trunc(number_of(row, name));
  if (n >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (n <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<std::int32_t>(n);
}

const Json& rows(const Json& file, const char* name) { return js_text::as_array(js_text::member(&file, name)); }

// Empty text, a parse error or a top-level value that is not an object all give an empty object,
// so load starts from the empty state.
Json read_file(std::string_view text) {
  if (text.empty()) return Json::object();
  try {
    Json file = parse_json<Json>(text);
    return file.is_object() ? file : Json::object();
  } catch (const JsonParseError&) {
    return Json::object();
  }
}

}  // namespace

LifeState LifeState::load(LifeStateHooks hooks, std::string_view text) {
  LifeState state(std::move(hooks));
  const Json file = read_file(text);
  // Rows take seq numbers in file order: wants first, then encounters, then evidence.
  for (const Json& row : rows(file, "wants")) {
    Want want;
    want.id = text_of(row, "id");
    want.code = text_of(row, "code");
    want.target = text_of(row, "target");
    want.trigger = text_of(row, "trigger");
    want.status = text_of(row, "status");
    want.source = text_of(row, "source");
    want.created = number_of(row, "created");
    want.expires = number_of(row, "expires");
    want.ready = count_of(row, "ready");
    want.attempts = count_of(row, "attempts");
    want.retry_at = number_of(row, "retry_at");
    // Stays absent unless stored as a string, so the null that to_json writes for an absent
    // request reads back as absent.
    if (const Json* request = js_text::member(&row, "request"); request && request->is_string()) {
      want.request = request->get<std::string>();
    }
    want.reason = text_of(row, "reason");
    // Keeps the default empty object unless the stored member is an object.
    if (const Json* engine = js_text::member(&row, "engine"); engine && engine->is_object()) want.engine = *engine;
    want.seq = state.take_seq();
    state.wants.push_back(std::move(want));
  }
  for (const Json& row : rows(file, "encounters")) {
    state.encounters.push_back({text_of(row, "target"), text_of(row, "sense"), number_of(row, "first_at"),
                                number_of(row, "last_at"), text_of(row, "source"), state.take_seq()});
  }
  for (const Json& row : rows(file, "evidence")) {
    state.evidence.push_back({text_of(row, "id"), number_of(row, "at"), state.take_seq()});
  }
  // Going through upsert merges duplicate keys and applies the cap of 32 on load as well.
  for (const Json& row : rows(file, "dispositions")) state.upsert_disposition(row);
  // Runs only after every row is read, so knowledge is rebuilt from the loaded and settled state.
  state.settle_interrupted_wants();
  state.rebuild_knowledge();
  return state;
}

// Writes the same member names load reads; seq is not written, since load numbers rows afresh.
std::string LifeState::to_json() const {
  Json file = {{"wants", Json::array()}, {"encounters", Json::array()}, {"evidence", Json::array()},
               {"dispositions", Json::array()}};
  for (const Want& want : wants) {
    Json row = Json::object();
    row["id"] = want.id;
    row["code"] = want.code;
    row["target"] = want.target;
    row["trigger"] = want.trigger;
    row["status"] = want.status;
    row["source"] = want.source;
    row["created"] = want.created;
    row["expires"] = want.expires;
    row["ready"] = want.ready;
    row["attempts"] = want.attempts;
    row["retry_at"] = want.retry_at;
    row["request"] = want.request ? Json(*want.request) : Json(nullptr);
    row["reason"] = want.reason;
    row["engine"] = want.engine;
    file["wants"].push_back(std::move(row));
  }
  for (const Encounter& encounter : encounters) {
    Json row = Json::object();
    row["target"] = encounter.target;
    row["sense"] = encounter.sense;
    row["first_at"] = encounter.first_at;
    row["last_at"] = encounter.last_at;
    row["source"] = encounter.source;
    file["encounters"].push_back(std::move(row));
  }
  for (const EvidenceEntry& entry : evidence) {
    Json row = Json::object();
    row["id"] = entry.id;
    row["at"] = entry.at;
    file["evidence"].push_back(std::move(row));
  }
  // Only each stored record is written, not its key.
  for (const auto& [key, disposition] : dispositions) file["dispositions"].push_back(disposition);
  return file.dump();
}

}  // namespace pimlet
