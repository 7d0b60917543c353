#include "conversation/jar_state_files.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversation/conversation_text.h"
#include "platform/regular_file.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

// The object a state file holds, and its text; discarded and empty when there is none (no folder, no
// file, an empty file) or when the file holds no object, which is then set aside before anything
// could replace it.
template <class Json>
Json read_state_object(std::string_view data_dir, const char* name, const StateFileLog& log, std::string& text) {
  text.clear();
  if (data_dir.empty()) return Json(nlohmann::json::value_t::discarded);
  const std::filesystem::path file = std::filesystem::path(data_dir) / name;
  text = platform::read_state_file(file, std::numeric_limits<std::uintmax_t>::max()).value_or(std::string());
  if (text.empty()) return Json(nlohmann::json::value_t::discarded);
  std::string why;
  try {
    Json document = parse_json<Json>(text);
    if (document.is_object()) return document;
    why = std::string("holds no JSON object but ") + document.type_name();
  } catch (const JsonParseError& error) {
    // A file cut short, or nested beyond any the program writes.
    why = std::string("does not parse (") + error.what() + ")";
  }
  set_aside_state_file(file, why, log);
  text.clear();
  return Json(nlohmann::json::value_t::discarded);
}

std::u16string text_member(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return utf8_to_utf16(found->get_ref<const std::string&>());
}

}  // namespace

void set_aside_state_file(const std::filesystem::path& file, std::string_view why, const StateFileLog& log) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const std::filesystem::path aside = platform::set_aside_state_file(file, now_ms, why);
  log("Native load: " + file.string() + " " + std::string(why) + "; kept as " + aside.string() + "\n");
}

std::string read_state_file_text(std::string_view data_dir, const char* name, const StateFileLog& log) {
  // The readers that take the text parse it again; the files are small and read once per start.
  std::string text;
  read_state_object<nlohmann::json>(data_dir, name, log, text);
  return text;
}

void init_personality(TraitEngine& personality) { personality = TraitEngine({}, {}); }

TraitEngine load_personality(std::string_view data_dir, const StateFileLog& log) {
  std::string text;
  const auto document = read_state_object<nlohmann::ordered_json>(data_dir, "personality.json", log, text);
  if (!document.is_object()) return TraitEngine({}, {});
  std::vector<EvidenceItem> evidence;
  if (const auto stored = document.find("evidence"); stored != document.end() && stored->is_array()) {
    for (const auto& entry : *stored) {
      if (!entry.is_object()) continue;
      EvidenceItem item;
      item.id = text_member(entry, "id");
      item.kind = text_member(entry, "kind");
      item.text = text_member(entry, "text");
      if (const auto at = entry.find("at"); at != entry.end() && at->is_number()) item.at = at->get<double>();
      evidence.push_back(std::move(item));
    }
  }
  // Anything but an object leaves the engine without a state until it is initialised.
  std::string state_text;
  if (const auto state = document.find("state"); state != document.end() && state->is_object()) {
    state_text = state->dump();
  }
  return TraitEngine(state_text, std::move(evidence));
}

std::string personality_json_text(const TraitEngine& personality) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["state"] = personality.state.is_null() ? nlohmann::ordered_json() : personality.state;
  nlohmann::ordered_json evidence = nlohmann::ordered_json::array();
  for (const EvidenceItem& item : personality.evidence) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = utf16_to_utf8(item.id);
    entry["at"] = item.at;
    entry["kind"] = utf16_to_utf8(item.kind);
    entry["text"] = utf16_to_utf8(item.text);
    evidence.push_back(std::move(entry));
  }
  document["evidence"] = std::move(evidence);
  return document.dump();
}

SummoningState load_summoning(std::string_view data_dir, const StateFileLog& log) {
  SummoningState summoning;
  std::string text;
  const auto document = read_state_object<nlohmann::json>(data_dir, "summoning.json", log, text);
  if (!document.is_object()) return summoning;
  if (const auto turns = document.find("turns"); turns != document.end() && turns->is_array()) {
    summoning.turns.emplace();
    for (const auto& turn : *turns) {
      if (turn.is_string()) summoning.turns->push_back(utf8_to_utf16(turn.get_ref<const std::string&>()));
    }
  }
  if (const auto limit = document.find("limit"); limit != document.end()) {
    if (limit->is_number_float()) {
      // Truncated toward zero; a value outside the unsigned range saturates instead of being undefined.
      const double value = limit->get<double>();
      summoning.limit = value <= 0 ? 0 : value >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(value);
    } else if (limit->is_number()) {
      // An integer is read as unsigned: a negative one wraps.
      summoning.limit = limit->get<std::uint64_t>();
    } else {
      // The start stops here, and the user must be told which file holds the wrong type.
      throw std::runtime_error((std::filesystem::path(data_dir) / "summoning.json").string() +
                               ": [json.exception.type_error.302] type must be number, but is " + limit->type_name());
    }
  }
  return summoning;
}

std::string summoning_json_text(const SummoningState& summoning) {
  nlohmann::json document = nlohmann::json::object();
  document["limit"] = summoning.limit;
  if (summoning.turns) {
    nlohmann::json turns = nlohmann::json::array();
    for (const std::u16string& turn : *summoning.turns) turns.push_back(utf16_to_utf8(turn));
    document["turns"] = std::move(turns);
  } else {
    document["turns"] = nullptr;
  }
  return document.dump();
}

void reset_summoning_turns(SummoningState& summoning) {
  summoning.turns.emplace();
  summoning.limit = 5;
}

}  // namespace pimlet
