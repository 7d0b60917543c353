// libFuzzer target: random model output through the appraisal reader and the deltas it gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory/emotions/appraisal.h"
#include "memory/emotions/emotion_levels.h"
#include "text/js_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pimlet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string answer = js_text::to_utf16(bytes);
  const auto parsed = parse_appraisal(answer);
  if (!parsed) return 0;
  const NamedLevels levels = clamp_emotions({});
  const auto deltas = appraisal_deltas(*parsed, levels);
  if (!deltas) return 0;
  // Whatever the model wrote, at most three emotions and trust move, each by a bounded finite step.
  if (deltas->size() > 4) __builtin_trap();
  for (const auto& delta : *deltas) {
    const double limit = delta.name == u"trust" ? 0.025 : 0.25;
    if (!std::isfinite(delta.level) || std::abs(delta.level) > limit) __builtin_trap();
    if (delta.name != u"trust" && !is_emotion_name(delta.name)) __builtin_trap();
  }
  return 0;
}
