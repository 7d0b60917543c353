/*
 * Reads, spells out and compares entity ids held in JSON records. A number, a decimal text or a
 * "0x" text becomes a positive 64-bit form number through positive_form. add_ref_forms expands one
 * id value into every spelling it answers to, and the comparison functions lower those lists and
 * look for one shared spelling. entity_ref_id and entity_base_id search eight places in a fixed
 * order and return the first usable number. tail_digits gives form_key and form_id_digits the 6 to
 * 8 hex digits that end a text, padded to 8.
 */
#include "game/world/entity_identity.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// The whole text is a form id: an optional "0x", then 6 to 8 hex digits, as in "0x0004b016".
const Rule kFormIdShape = Rule::from_js(u"^(?:0x)?[0-9a-f]{6,8}$", true);
// The digits stand alone or follow a colon, as in "ref:0004b016"; only the end of the text is
// anchored.
const Rule kFormIdAfterColon = Rule::from_js(u"(?:^|:)([0-9a-f]{6,8})$", true);
// The digits may also follow "0x", and group 1 captures them, so "entity:skyrim:0x0004b016" gives
// "0004b016".
const Rule kFormIdTail = Rule::from_js(u"(?:^|:|0x)([0-9a-f]{6,8})$", true);

// Built on first use and shared by every later call.
const Rule& hex_prefix_rule() {
  static const Rule rule = Rule::from_js(u"^0x", true);
  return rule;
}
const Rule& hex_digits_rule() {
  static const Rule rule = Rule::from_js(u"^[0-9a-f]+$", true);
  return rule;
}

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

// "skyrim:ref:1A2B" gives "1A2B"; a text without a colon comes back whole.
std::u16string_view after_last_colon(std::u16string_view text) {
  const std::size_t colon = text.rfind(u':');
  return colon == std::u16string_view::npos ? text : text.substr(colon + 1);
}

// A result of 10 or more marks a letter digit, which add_ref_forms relies on; -1 marks any other
// unit.
int hex_digit(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  return -1;
}

// "0x" and at least one hexadecimal digit, in either case.
bool is_hex_reference(std::u16string_view text) {
  if (text.size() < 3 || text[0] != u'0' || (text[1] != u'x' && text[1] != u'X')) return false;
  return std::all_of(text.begin() + 2, text.end(), [](char16_t unit) { return hex_digit(unit) >= 0; });
}

// Every unit must be a hex digit, because a -1 would be added in. Callers check this first. A
// double lets a long run grow past the 64-bit range instead of wrapping, and positive_form then
// refuses it.
double accumulate_hex(std::u16string_view digits) {
  double value = 0;
  for (char16_t unit : digits) value = value * 16 + hex_digit(unit);
  return value;
}

// Truncation of a double outside the 64-bit range is undefined, so such values are no number.
FormNumber positive_form(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(value) || value <= 0 || value >= kLimit) return std::nullopt;
  const auto truncated = static_cast<std::int64_t>(value);
  // A value such as 0.5 passes the check above but truncates to 0, so it is refused here; 3.9
  // gives 3.
  if (truncated <= 0) return std::nullopt;
  return truncated;
}

// A null at any step makes the whole path null, so a missing "game" also hides "skyrim".
const Json* path(const Json* value, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (value == nullptr) return nullptr;
    value = js_text::member(value, name);
  }
  return value;
}

// The eight places of a reference or base id, in reading order.
std::vector<const Json*> id_places(const Json* entity, const char* target_key, const char* key) {
  // Missing places stay as null entries, and each caller skips them.
  const Json* skyrim = path(entity, {"game", "skyrim"});
  const Json* raw = path(entity, {"raw"});
  const Json* raw_skyrim = path(raw, {"game", "skyrim"});
  return {path(entity, {target_key}), path(entity, {key}), path(skyrim, {target_key}),     path(skyrim, {key}),
          path(raw, {target_key}),    path(raw, {key}),    path(raw_skyrim, {target_key}), path(raw_skyrim, {key})};
}

// Spellings are trimmed, and an empty one is dropped. A linear search keeps the first occurrence
// and the order of insertion; the lists stay short.
void add_form(std::vector<std::u16string>& forms, std::u16string_view text) {
  const std::u16string_view trimmed = js_text::trim_view(text);
  if (trimmed.empty()) return;
  for (const std::u16string& form : forms) {
    if (form == trimmed) return;
  }
  forms.emplace_back(trimmed);
}

// Only ASCII capitals are folded, so the prefix must already be lower-case. An offset whose prefix
// would run past the end gives false.
bool starts_with_ascii_caseless(std::u16string_view text, std::size_t offset, std::u16string_view prefix) {
  if (text.size() < offset + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t unit = text[offset + i];
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    if (unit != prefix[i]) return false;
  }
  return true;
}

// 307222 gives "4B016", padded to "0004B016". Zero gives "00000000", and a number needing more
// than 8 digits keeps them all, as with 2^32, which gives "100000000".
std::u16string hex_digits_upper(std::int64_t number) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string digits;
  auto rest = static_cast<std::uint64_t>(number);
  while (rest != 0) {
    digits.insert(digits.begin(), kDigits[rest % 16]);
    rest /= 16;
  }
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), u'0');
  return digits;
}

std::vector<std::u16string> lowered_forms(const Json* value) {
  std::vector<std::u16string> forms = parse_ref_prefix(value);
  for (std::u16string& form : forms) form = js_text::lower(form);
  return forms;
}

// True on the first equal pair; false when either list is empty.
bool share_form(const std::vector<std::u16string>& first, const std::vector<std::u16string>& second) {
  for (const std::u16string& a : first) {
    for (const std::u16string& b : second) {
      if (a == b) return true;
    }
  }
  return false;
}

// Wraps a text as a JSON string, so functions that take a Json pointer can read it.
Json json_text(std::u16string_view text) { return Json(js_text::to_utf8(text)); }

// The captured digits of the tail rule, left-padded to 8, or empty.
std::u16string tail_digits(const Json* value) {
  // The text is lowered first, so the captured digits always come out lower-case.
  const std::u16string text = js_text::lower(text_of(value));
  if (text.empty()) return {};
  const js_text::Match found = kFormIdTail.match(text, 0);
  if (!found.matched) return {};
  std::u16string digits(found.group(text, 1));
  // "4b016a" becomes "004b016a".
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), u'0');
  return digits;
}

// parse_hex_id of a text value, its text read once.
FormNumber hex_id_of_text(std::u16string_view text) {
  if (text.empty()) return std::nullopt;
  const std::u16string_view part = after_last_colon(text);
  // "0x4B016" reads as 307222. Any other part is read as a decimal number, so "ref:307222" also
  // gives 307222.
  if (is_hex_reference(part)) return positive_form(accumulate_hex(part.substr(2)));
  return positive_form(js_text::to_number(part));
}

// Adds the forms parse_ref_prefix gives for the value (whose text is `text`) that forms lacks.
void add_ref_forms(std::vector<std::u16string>& forms, const Json* value, std::u16string_view text) {
  add_form(forms, text);
  // A surface answers only to its own text; an actor standing in for a surface goes on.
  if (starts_with_ascii_caseless(text, 0, u"surface:") && !starts_with_ascii_caseless(text, 8, u"actor:")) return;
  // A JSON number is used as it is; only text goes through the prefix and hex reading.
  FormNumber number =
      value != nullptr && value->is_number() ? positive_form(value->get<double>()) : hex_id_of_text(text);
  // Bare hex with a letter, such as "ref:4b016a", is read again as "0x4b016a". A part made only of
  // decimal digits, such as "00012345", was already taken as decimal 12345 and never reaches here.
  if (!number) {
    const std::u16string_view part = after_last_colon(text);
    bool all_hex = !part.empty();
    bool has_letter = false;
    for (char16_t unit : part) {
      const int digit = hex_digit(unit);
      if (digit < 0) all_hex = false;
      if (digit >= 10) has_letter = true;
    }
    if (all_hex && has_letter) number = hex_id_of_text(u"0x" + std::u16string(part));
    if (!number) return;
  }
  // For 307222 the eight spellings are "307222", "0x0004B016", "0004B016", "ref:307222",
  // "ref:0x0004B016", "ref:0004B016", "skyrim:ref:0004B016" and "entity:skyrim:0x0004B016". One
  // buffer is reused for each of them.
  const std::u16string decimal = js_text::to_utf16(std::to_string(*number));
  const std::u16string bare = hex_digits_upper(*number);
  std::u16string form;
  const auto add = [&](std::u16string_view prefix, std::u16string_view middle, std::u16string_view tail) {
    form.assign(prefix).append(middle).append(tail);
    add_form(forms, form);
  };
  add(u"", u"", decimal);
  add(u"", u"0x", bare);
  add(u"", u"", bare);
  add(u"ref:", u"", decimal);
  add(u"ref:", u"0x", bare);
  add(u"ref:", u"", bare);
  add(u"skyrim:ref:", u"", bare);
  add(u"entity:skyrim:", u"0x", bare);
}

}  // namespace

// A null gives none and a number is used directly. Any other value is read through its text.
FormNumber parse_hex_id(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return positive_form(value->get<double>());
  return hex_id_of_text(text_of(value));
}

// 307222 gives "0x0004B016".
std::u16string form_hex_text(FormNumber number) {
  if (!number || *number <= 0) return {};
  return u"0x" + hex_digits_upper(*number);
}

std::u16string entity_ref_text(FormNumber number) {
  std::u16string hex = form_hex_text(number);
  if (hex.empty()) return {};
  return u"entity:skyrim:" + hex;
}

std::vector<std::u16string> parse_ref_prefix(const Json* value) {
  std::vector<std::u16string> forms;
  add_ref_forms(forms, value, text_of(value));
  return forms;
}

// A place whose value cannot be read is passed over, so an unreadable targetRefId falls through to
// refId and then to the deeper places.
FormNumber entity_ref_id(const Json* entity) {
  for (const Json* place : id_places(entity, "targetRefId", "refId")) {
    if (FormNumber number = parse_hex_id(place)) return number;
  }
  return std::nullopt;
}

// Unlike entity_ref_id, text here is always hex, with "0x" optional: "12345" means 0x12345, which
// is 74565, not 12345. A number is still taken as the form number.
FormNumber entity_base_id(const Json* entity) {
  for (const Json* place : id_places(entity, "targetBaseId", "baseId")) {
    if (place == nullptr) continue;
    if (place->is_number()) {
      if (FormNumber number = positive_form(place->get<double>())) return number;
      continue;
    }
    const std::u16string text = text_of(place);
    if (text.empty()) continue;
    std::u16string_view part = after_last_colon(text);
    if (hex_prefix_rule().test(part)) part.remove_prefix(2);
    if (!hex_digits_rule().test(part)) continue;
    if (FormNumber number = positive_form(accumulate_hex(part))) return number;
  }
  return std::nullopt;
}

// Falls back through three steps: the text of the first truthy of targetEntityId, entityId and id;
// then "entity:skyrim:0x…" built from the ref id; then the name, or the fallback.
std::u16string entity_id(const Json* entity, std::u16string_view fallback) {
  const Json* named = js_text::first_truthy(
      {js_text::member(entity, "targetEntityId"), js_text::member(entity, "entityId"), js_text::member(entity, "id")});
  std::u16string text = text_of(named);
  if (!text.empty()) return text;
  if (FormNumber number = entity_ref_id(entity)) return entity_ref_text(number);
  return js_text::string_or(js_text::member(entity, "name"), fallback);
}

std::vector<std::u16string> entity_id_aliases(const Json* entity) {
  std::vector<std::u16string> forms;
  forms.reserve(10);
  // The forms of a text value follow from its text alone, and a record often repeats one id text in
  // several members: each text is read once.
  std::vector<std::u16string> texts;
  const auto add_text_forms = [&](std::u16string text) {
    if (std::find(texts.begin(), texts.end(), text) != texts.end()) return;
    add_ref_forms(forms, nullptr, text);
    texts.push_back(std::move(text));
  };
  // The id that entity_id settles on is expanded first, so its spellings lead the alias list.
  const Json own = json_text(entity_id(entity, u""));
  add_text_forms(text_of(&own));
  const Json* raw = js_text::member(entity, "raw");
  for (const Json* value :
       {js_text::member(entity, "targetEntityId"), js_text::member(entity, "entityId"), js_text::member(entity, "id"),
        js_text::member(raw, "targetEntityId"), js_text::member(raw, "entityId"), js_text::member(raw, "id")}) {
    // Nulls add nothing, and numbers expand from their value. Only text values are deduplicated by
    // text.
    if (value == nullptr || value->is_number()) {
      add_ref_forms(forms, value, text_of(value));
    } else {
      add_text_forms(text_of(value));
    }
  }
  // The ref id is expanded as a number, which adds its spellings even when it was found only under
  // game.skyrim or raw. add_form drops repeats.
  if (FormNumber number = entity_ref_id(entity)) {
    const Json reference(static_cast<double>(*number));
    add_ref_forms(forms, &reference, text_of(&reference));
  }
  return forms;
}

// Both sides are lowered, so "0x0004B016", 307222 and "ref:4b016" all match one another.
bool ids_match(const Json* first, const Json* second) {
  return share_form(lowered_forms(first), lowered_forms(second));
}

// Each alias is expanded again, because an alias such as "entity:skyrim:0x0004B016" answers to
// further spellings of its own.
bool entity_has_id(const Json* entity, std::u16string_view id) {
  const std::u16string_view trimmed = js_text::trim_view(id);
  if (trimmed.empty()) return false;
  const Json wanted = json_text(trimmed);
  const std::vector<std::u16string> wanted_forms = lowered_forms(&wanted);
  for (const std::u16string& alias : entity_id_aliases(entity)) {
    const Json alias_json = json_text(alias);
    if (share_form(lowered_forms(&alias_json), wanted_forms)) return true;
  }
  return false;
}

// Only non-empty top-level texts are kept, in the order of the keys listed; raw and game places
// are not read.
std::vector<std::u16string> entity_id_forms(const Json* entity) {
  std::vector<std::u16string> texts;
  for (const char* key : {"id", "targetEntityId", "entityId", "refId", "targetRefId", "baseId"}) {
    std::u16string text = text_of(js_text::member(entity, key));
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

// When either record has no id text, the result is false. The second record's forms are built
// once, outside the loop over the first.
bool same_entity(const Json* first, const Json* second) {
  const std::vector<std::u16string> first_texts = entity_id_forms(first);
  const std::vector<std::u16string> second_texts = entity_id_forms(second);
  if (first_texts.empty() || second_texts.empty()) return false;
  std::vector<std::vector<std::u16string>> second_forms;
  for (const std::u16string& text : second_texts) {
    const Json value = json_text(text);
    second_forms.push_back(lowered_forms(&value));
  }
  for (const std::u16string& text : first_texts) {
    const Json value = json_text(text);
    const std::vector<std::u16string> forms = lowered_forms(&value);
    for (const std::vector<std::u16string>& other : second_forms) {
      if (share_form(forms, other)) return true;
    }
  }
  return false;
}

// Lowered text of the first truthy of id, targetEntityId, refId and name; empty when the entity
// itself is not truthy.
std::u16string entity_key(const Json* entity) {
  if (!js_text::truthy(entity)) return {};
  const Json* key = js_text::first_truthy({js_text::member(entity, "id"), js_text::member(entity, "targetEntityId"),
                                           js_text::member(entity, "refId"), js_text::member(entity, "name")});
  return js_text::lower(text_of(key));
}

// "ref:0004b016" and "0x4b016a" pass; "0x4b0" is too short.
bool looks_like_form_id(std::u16string_view text) {
  const std::u16string_view trimmed = js_text::trim_view(text);
  if (trimmed.empty()) return false;
  return kFormIdShape.test(trimmed) || kFormIdAfterColon.test(trimmed);
}

std::u16string form_key(const Json* value) { return tail_digits(value); }

// {"formId":"ref:4b016a"} reads formId, because id is absent, and gives "004B016A".
std::u16string form_id_digits(const Json* value) {
  if (value != nullptr && value->is_object()) {
    value = js_text::first_truthy({js_text::member(value, "id"), js_text::member(value, "formId"),
                                   js_text::member(value, "refId"), js_text::member(value, "name")});
  }
  std::u16string digits = tail_digits(value);
  for (char16_t& unit : digits) {
    if (unit >= u'a' && unit <= u'f') unit = static_cast<char16_t>(unit - u'a' + u'A');
  }
  return digits;
}

}  // namespace pimlet::game
