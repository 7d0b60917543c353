// libFuzzer target: random bytes as a spoken office order through the fast path and the clause
// interpreter, against a floor with robots on it. The first byte picks the office state.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "game/scenes/office/danger_belief.h"
#include "game/scenes/office/fast_path.h"
#include "game/scenes/office/floor_map.h"
#include "game/scenes/office/instruction_interpreter.h"
#include "text/js_string.h"

namespace {

using Json = nlohmann::ordered_json;

// Builds the office world from the flag byte. Every cubicle becomes an entity keyed "o" plus its
// index. The cell is picked by flags % 16, bit 16 opens the lift, bit 32 adds two robot officers
// and bit 64 adds shutters. For example, flags 53 (32+16+5) gives cell table[5], an open lift, the
// officers and no shutters.
Json world_for(std::uint8_t flags) {
  Json entities = Json::object();
  const auto& table = pimlet::game::office::cubicles();
  for (std::size_t i = 0; i < table.size(); ++i) {
    entities["o" + std::to_string(i)] = {{"id", table[i].id}, {"label", table[i].code}};
  }
  Json office = {{"cell", table[flags % 16].code}, {"liftOpen", (flags & 16) != 0}};
  if (flags & 32) {
    office["officers"] = Json::array({{{"id", "robot-patrol-0"}, {"role", "paired patrol"}, {"distance", 3}},
                                      {{"id", "robot-desk-0"}, {"role", "desk inspector"}, {"nearby", true}}});
  }
  if (flags & 64) office["shutters"] = {true, false, true, false};
  return Json{{"state", {{"office", office}}}, {"entities", entities}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pimlet;
  if (size < 1) return 0;
  const Json world = world_for(data[0]);
  game::DangerBelief belief;
  // The same byte sets the belief too, so bit 1 counts toward both the cell index and attempt, and
  // bit 128 sets grave.
  belief.attempt = data[0] & 1;
  belief.grave = (data[0] & 128) != 0;
  const std::u16string utterance =
      js_text::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const auto plan = game::office::fast_reply(utterance, world, belief);
  // A plan from the fast path must hold 1 to 9 steps.
  if (plan && (plan->steps.empty() || plan->steps.size() > 9)) __builtin_trap();
  // The interpreter's result is dropped; it only has to return.
  game::office::interpret_instruction(utterance, world, belief);
  return 0;
}
