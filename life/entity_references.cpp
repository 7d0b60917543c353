/*
 * Expands a world reference into every written form it may take and compares references by those
 * forms. entity_number reads a positive whole number from a JSON number or from the text after the
 * last colon, in decimal or 0x-hex. entity_aliases lists the reference's own text first, then that
 * number in decimal and eight-digit hex under each prefix. same_entity and world_has_nearby
 * lower-case the alias lists and look for any shared form.
 */
#include "life/entity_references.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "game/actions/json_reads.h"
#include "life/action_codes.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

const js_text::Rule& prefixed_hex_rule() {
  static const js_text::Rule rule(u"^0x[0-9a-f]+\\z", true, false);
  return rule;
}

const js_text::Rule& bare_hex_rule() {
  static const js_text::Rule rule(u"^[0-9a-f]+\\z", true, false);
  return rule;
}

// Requiring a hex letter keeps plain decimal texts such as "12" from being reread as hexadecimal.
const js_text::Rule& hex_letter_rule() {
  static const js_text::Rule rule(u"[a-f]", true, false);
  return rule;
}

const js_text::Rule& surface_rule() {
  // Surface references other than actor surfaces get no numeric aliases, so only their exact text
  // matches.
  static const js_text::Rule rule(u"^surface:(?!actor:)", true, false);
  return rule;
}

bool matches(const js_text::Rule& rule, std::string_view text) { return rule.test(js_text::utf8_to_utf16(text)); }

std::string_view after_last_colon(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Digits beyond 64 bits saturate rather than wrap.
std::uint64_t saturating_hex(std::string_view digits) {
  constexpr std::uint64_t max = UINT64_MAX;
  std::uint64_t value = 0;
  for (const char c : digits) {
    // Lower-cases letters by setting bit 0x20; the only caller passes digits that the prefixed hex
    // rule has already matched.
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Stops before value * 16 + digit would pass 2^64 - 1, so seventeen "f" digits give
    // UINT64_MAX.
    if (value > (max - digit) / 16) return max;
    value = value * 16 + digit;
  }
  return value;
}

// A double of 2^64 or more (the saturated hexadecimal reads back as exactly 2^64) has no 64-bit value;
// it takes the largest.
std::uint64_t saturating_u64(double n) {
  constexpr double two_to_64 = 18446744073709551616.0;
  return n >= two_to_64 ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

std::optional<double> positive_whole(double n) {
  // 3.7 gives 3; zero, negatives, NaN and infinities give no number.
  if (!std::isfinite(n) || n <= 0) return std::nullopt;
  return std::trunc(n);
}

void add_alias(std::vector<std::string>& aliases, std::string_view candidate) {
  std::string text = js_text::utf16_to_utf8(js_text::trim_view(js_text::utf8_to_utf16(candidate)));
  // Duplicates are compared exactly, before any lower-casing.
  if (text.empty() || std::find(aliases.begin(), aliases.end(), text) != aliases.end()) return;
  aliases.push_back(std::move(text));
}

std::unordered_set<std::string> lowered_aliases(const Json* reference) {
  std::unordered_set<std::string> set;
  for (auto& alias : entity_aliases(reference)) set.insert(lower_utf8(std::move(alias)));
  return set;
}

bool meets(const Json* reference, const std::unordered_set<std::string>& other) {
  for (auto& alias : entity_aliases(reference)) {
    if (other.contains(lower_utf8(std::move(alias)))) return true;
  }
  return false;
}

}  // namespace

std::optional<double> entity_number(const Json* reference) {
  if (reference == nullptr || reference->is_null()) return std::nullopt;
  if (reference->is_number()) return positive_whole(reference->get<double>());
  const std::string text = game::json_text_or(reference, "");
  if (text.empty()) return std::nullopt;
  const std::string_view part = after_last_colon(text);
  // Only the text after the last colon is read, so "skyrim:ref:0xFF" gives 255; other texts go
  // through to_number, and a NaN or non-positive result becomes no number.
  if (matches(prefixed_hex_rule(), part)) return positive_whole(static_cast<double>(saturating_hex(part.substr(2))));
  return positive_whole(js_text::to_number(js_text::utf8_to_utf16(part)));
}

std::vector<std::string> entity_aliases(const Json* reference) {
  std::vector<std::string> aliases;
  add_alias(aliases, json_to_utf8_text(reference));
  const std::string text = game::json_text_or(reference, "");
  if (matches(surface_rule(), text)) return aliases;
  std::optional<double> n = entity_number(reference);
  if (!n) {
    const std::string_view part = after_last_colon(text);
    // When the plain reading gives no number, a bare hex text with a letter, such as "ref:ff", is
    // retried as "0xff" and gives 255. As a result, "ff" and "255" share aliases.
    if (matches(bare_hex_rule(), part) && matches(hex_letter_rule(), part)) {
      const Json hex = "0x" + std::string(part);
      n = entity_number(&hex);
    }
  }
  if (!n) return aliases;
  char hex[40];
  // Example: 255 gives h "000000FF" and d "255", so the aliases include "0x000000FF", "ref:255"
  // and "entity:skyrim:0x000000FF"; numbers wider than eight hex digits print in full.
  js_text::format_c(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(saturating_u64(*n)));
  const std::string h = hex;
  const std::string d = js_text::utf16_to_utf8(js_text::number_to_string(*n));
  for (const std::string& form : {d, "0x" + h, h, "ref:" + d, "ref:0x" + h, "ref:" + h, "skyrim:ref:" + h,
                                  "entity:skyrim:0x" + h}) {
    add_alias(aliases, form);
  }
  return aliases;
}

bool same_entity(const Json* a, const Json* b) { return meets(a, lowered_aliases(b)); }

bool world_has_nearby(const Json& world, std::string_view id) {
  const std::u16string wide = js_text::utf8_to_utf16(id);
  const std::u16string_view trimmed = js_text::trim_view(wide);
  if (trimmed.empty()) return true;
  const Json wanted_id = js_text::utf16_to_utf8(trimmed);
  const std::unordered_set<std::string> wanted = lowered_aliases(&wanted_id);
  const Json& objects = js_text::as_object(js_text::find_member(&world, "objects"));
  for (const Json& element : js_text::as_array(js_text::find_member(&objects, "nearby"))) {
    if (!js_text::truthy(&element)) continue;
    const Json& raw = js_text::as_object(js_text::member(&element, "raw"));
    // The key is the first truthy targetEntityId or entityId, else the id. The name is used only
    // when those give no text, and only for this key.
    const Json* key_member = js_text::first_truthy({js_text::member(&element, "targetEntityId"),
                                                    js_text::member(&element, "entityId")});
    std::string key = game::json_text_or(key_member ? key_member : js_text::member(&element, "id"), "");
    if (key.empty()) key = game::json_text_or(js_text::member(&element, "name"), "");
    const Json key_text = key;
    std::vector<std::string> gathered;
    for (const Json* candidate :
         {&key_text, js_text::member(&element, "targetEntityId"), js_text::member(&element, "entityId"),
          js_text::member(&element, "id"), js_text::member(&raw, "targetEntityId"), js_text::member(&raw, "entityId"),
          js_text::member(&raw, "id")}) {
      if (candidate == nullptr) continue;
      for (const std::string& alias : entity_aliases(candidate)) add_alias(gathered, alias);
    }
    // meets expands each gathered alias again, so the aliases of aliases are compared too.
    for (const std::string& alias : gathered) {
      const Json value = alias;
      if (meets(&value, wanted)) return true;
    }
  }
  return false;
}

}  // namespace pimlet
