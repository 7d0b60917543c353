// libFuzzer target: any text a player could say, through the fast classifier and the plain command test.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/commands/fast_intent_classifier.h"
#include "game/commands/plain_command.h"
#include "text/js_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pimlet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string utterance = js_text::to_utf16(bytes);
  try {
    const game::FastIntent record = game::classify_fast_intent(utterance);
    // The ten fixed members always lead, in their order.
    static constexpr const char* fixed[] = {"source", "rawText",    "kind",       "intent",        "action",
                                            "mode",   "targetHint", "confidence", "shouldRespond", "reason"};
    auto it = record.begin();
    for (const char* name : fixed) {
      if (it == record.end() || it.key() != name) __builtin_trap();
      ++it;
    }
    const game::Json snapshot = {{"focus", {{"lookTarget", {{"id", "a"}, {"kind", "item"}}}}}};
    (void)game::is_plain_command(utterance, record, snapshot);
  } catch (const std::runtime_error& error) {
    // Only the rule engine may give up on a text (its match limit); nothing else may fail.
    if (std::string_view(error.what()).rfind("Native JS rule match failed: ", 0) != 0) __builtin_trap();
  }
  return 0;
}
