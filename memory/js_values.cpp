/*
 * Reads JSON values as numbers through value_to_number, with fallbacks for non-finite results. It
 * rounds to decimal places by digit arithmetic on the exact decimal expansion rather than by
 * scaling.
 */
#include "memory/js_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::js_text {

double number_or(const Json* value, double fallback) {
  const double number = value_to_number(value);
  return std::isfinite(number) ? number : fallback;
}

double unit_or(const Json* value, double fallback) {
  const double number = value_to_number(value);
  return std::isfinite(number) ? std::clamp(number, 0.0, 1.0) : fallback;
}

double signed_unit(const Json* value) {
  const double number = value_to_number(value);
  return std::isfinite(number) ? std::clamp(number, -1.0, 1.0) : 0.0;
}

double round_decimal(double x, int places) {
  if (!std::isfinite(x)) return x;
  if (places < 0 || places > 40) throw std::out_of_range("round_decimal: places out of range");
  const bool negative = x < 0;
  // The exact binary value as decimal text: the largest double has 309 integer digits.
  char buffer[400];
  format_c(buffer, sizeof buffer, "%.40f", std::fabs(x));
  const std::string text(buffer);
  const auto point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = text.substr(point + 1);
  std::string digits = whole + fraction.substr(0, static_cast<std::size_t>(places));
  // Only the first dropped digit decides: 2.675 is stored as 2.67499..., so two places gives 2.67.
  const bool round_up =
      static_cast<std::size_t>(places) < fraction.size() && fraction[static_cast<std::size_t>(places)] >= '5';
  if (round_up) {
    std::size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
      // A carry through every digit adds a leading 1: 9.96 to one place gives digits "99", rounds
      // to "00", becomes "100" and is read as 10.0.
      if (i == 0) digits.insert(digits.begin(), '1');
    }
  }
  const std::size_t split = digits.size() - static_cast<std::size_t>(places);
  const std::string rounded = digits.substr(0, split) + "." + digits.substr(split);
  double result = 0;
  std::from_chars(rounded.data(), rounded.data() + rounded.size(), result);
  // A negative value that rounds to zero, such as -0.0004 to two places, returns +0 instead of -0.
  if (result == 0) return 0.0;
  return negative ? -result : result;
}

}  // namespace pimlet::js_text
