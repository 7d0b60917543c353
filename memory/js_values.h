#pragma once

// Number reads with fallbacks and decimal rounding for the personality state, beside the JavaScript
// value reads of text/js_json.h: every stored or model-written number goes through one of these.

#include <nlohmann/json_fwd.hpp>

namespace pimlet::js_text {

using Json = nlohmann::ordered_json;

// Number(value) when finite, else the fallback.
double number_or(const Json* value, double fallback);
// Number(value) clamped to [0, 1] when finite, else the fallback (not clamped).
double unit_or(const Json* value, double fallback);
// Number(value) clamped to [-1, 1] when finite, else 0.
double signed_unit(const Json* value);

// x rounded half away from zero to `places` decimals on its exact value (Number(x.toFixed(places)));
// not-finite values come back unchanged and a zero result is +0. places above 40 throws std::out_of_range.
double round_decimal(double x, int places);

}  // namespace pimlet::js_text
