#include "game/actions/json_reads.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {

std::string json_text_or(const nlohmann::ordered_json* value, std::string_view fallback) {
  const std::u16string text = js_text::string_or(value, u"");
  return text.empty() ? std::string(fallback) : js_text::utf16_to_utf8(text);
}

double json_number_or(const nlohmann::ordered_json* value, double fallback) {
  const double number = js_text::value_to_number(value);
  return std::isfinite(number) ? number : fallback;
}

}  // namespace pimlet::game
