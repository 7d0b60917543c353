#include "conversation/jar_state_files.h"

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

// A state file that does not parse (or nests beyond any real one) reads as no file at all.
template <class Json>
Json parse_or_discarded(std::string_view text) {
  try {
    return parse_json<Json>(text);
  } catch (const JsonParseError&) {
    return Json(nlohmann::json::value_t::discarded);
  }
}

std::u16string text_member(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return utf8_to_utf16(found->get_ref<const std::string&>());
}

}  // namespace

std::string read_state_file_text(std::string_view data_dir, const char* name) {
  if (data_dir.empty()) return {};
  return platform::read_state_file(std::filesystem::path(data_dir) / name, std::numeric_limits<std::uintmax_t>::max())
      .value_or(std::string());
}

void init_personality(TraitEngine& personality) { personality = TraitEngine({}, {}); }

TraitEngine load_personality(std::string_view data_dir) {
  const std::string text = read_state_file_text(data_dir, "personality.json");
  if (text.empty()) return TraitEngine({}, {});
  const auto document = parse_or_discarded<nlohmann::ordered_json>(text);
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

SummoningState load_summoning(std::string_view data_dir) {
  SummoningState summoning;
  const std::string text = read_state_file_text(data_dir, "summoning.json");
  if (text.empty()) return summoning;
  const auto document = parse_or_discarded<nlohmann::json>(text);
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
