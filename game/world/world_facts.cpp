/*
 * Reads loosely shaped snapshot values into fixed forms: place names with separators turned into
 * spaces, a weather word, an hour count, a capped background list, five menu flags and a clipped
 * dialogue block. It also holds the trimming, lower-casing and tag helpers that the other world
 * readers share. Each reader takes a JSON pointer that may be null and returns an empty string,
 * zero, false, nullopt or a default block instead of failing. Text is handled as UTF-16 and goes
 * back to UTF-8 only where it is written into JSON.
 */
#include "game/world/world_facts.h"

#include <algorithm>

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "game/world/entity_identity.h"
#include "game/world/value_accessors.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Runs of underscores and hyphens, each run turned into one space by clean_name.
const Rule kSeparatorRun = Rule::from_js(u"[_-]+", false);
const Rule kSpaceRun = Rule::from_js(u"\\s+", false);
// A comma or semicolon together with the blanks around it, used to split a background given as a
// single string.
const Rule kListSeparator = Rule::from_js(u"\\s*[,;]\\s*", false);

// Scene words that games put where a weather name belongs.
constexpr std::array<std::u16string_view, 6> kLocationWords = {u"exterior", u"outdoors", u"indoors",
                                                               u"interior", u"unknown",  u"none"};

// Both caps count entries that are kept, not entries that are read.
constexpr std::size_t kMaxBackgroundWords = 8;
constexpr std::size_t kMaxOptions = 8;

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

bool is_location_word(const std::u16string& lowered) {
  for (std::u16string_view word : kLocationWords) {
    if (lowered == word) return true;
  }
  return false;
}

double number_or_nan(const Json* value) { return js_text::value_to_number(value); }

}  // namespace

std::u16string clean_name(const Json* value) {
  const std::u16string text = text_of(value);
  // A value that looks like a form id is not taken as a name, so callers fall back instead.
  if (text.empty() || looks_like_form_id(text)) return {};
  // Separators become spaces first, then space runs collapse, then the ends are trimmed:
  // "_Bee__Hive-" becomes " Bee Hive " and then "Bee Hive".
  const std::u16string blanks = js_text::replace_all(js_text::replace_all(text, kSeparatorRun, u" "), kSpaceRun, u" ");
  return std::u16string(js_text::trim_view(blanks));
}

std::u16string display_name(const Json* value, std::u16string_view fallback) {
  if (value != nullptr && value->is_object()) {
    // An object without members names nothing: "[object Object]" is no place name.
    for (const char* key : {"name", "displayName", "label", "editorId"}) {
      std::u16string name = clean_name(js_text::member(value, key));
      if (!name.empty()) return name;
    }
    return std::u16string(fallback);
  }
  std::u16string name = clean_name(value);
  return name.empty() ? std::u16string(fallback) : name;
}

std::u16string place_form_id(const Json* place, const Json* id) {
  // An object place gives only its own digits, even when they are empty; only a non-object place
  // falls back to `id`.
  if (place != nullptr && place->is_object()) return form_id_digits(place);
  std::u16string digits = form_id_digits(place);
  return digits.empty() ? form_id_digits(id) : digits;
}

std::u16string weather_word(const Json* value) {
  // A plain string is returned unchecked, so a location word given as a string passes through.
  if (value != nullptr && value->is_string()) return text_of(value);
  const Json& object = js_text::as_object(value);
  for (const char* key : {"name", "kind"}) {
    std::u16string text = text_of(js_text::member(&object, key));
    // Location words are compared caseless: {"name":"Exterior","kind":"Snow"} gives "Snow".
    if (!text.empty() && !is_location_word(js_text::lower(text))) return text;
  }
  // Rain is checked before snow, so a value with both flags set gives "rain".
  if (js_text::is_true(js_text::member(&object, "isRaining"))) return u"rain";
  if (js_text::is_true(js_text::member(&object, "isSnowing"))) return u"snow";
  return {};
}

double game_time(const Json* value) {
  const Json& object = js_text::as_object(value);
  const double hour = number_or_nan(js_text::member(&object, "hour"));
  // Without a finite hour the whole time is 0, even when day, month or year are set.
  if (!std::isfinite(hour)) return 0;
  auto finite_or_zero = [&](const char* key) {
    const double number = number_or_nan(js_text::member(&object, key));
    return std::isfinite(number) ? number : 0.0;
  };
  const double day = finite_or_zero("day");
  const double month = finite_or_zero("month");
  const double year = finite_or_zero("year");
  // Year 1, month 2, day 3, hour 4: ((12 + 2) * 31 + 3) * 24 + 4 = 10492.
  return ((year * 12 + month) * 31 + day) * 24 + hour;
}

Json background_list(const Json* value) {
  std::vector<std::u16string> texts;
  if (value != nullptr && value->is_array()) {
    for (const Json& element : *value) {
      if (element.is_string()) {
        texts.push_back(js_text::to_string(&element));
      } else if (const Json* label = js_text::member(&element, "label"); js_text::is_defined(label)) {
        texts.push_back(lowered_text(label));
      } else if (const Json* name = js_text::member(&element, "name"); js_text::is_defined(name)) {
        texts.push_back(lowered_text(name));
      } else {
        texts.emplace_back();
      }
    }
  } else if (value != nullptr && value->is_string()) {
    // A single string is split on commas and semicolons; any other non-array value leaves the list
    // empty.
    texts = js_text::split(js_text::to_utf16(value->get_ref<const std::string&>()), kListSeparator);
  }
  Json list = Json::array();
  std::vector<std::u16string> taken;
  for (std::u16string& text : texts) {
    // Blank and repeated entries are skipped before they fill a slot, so up to eight distinct
    // words are kept from a longer list.
    if (taken.size() >= kMaxBackgroundWords) break;
    std::u16string word = lowered_trimmed(std::move(text));
    if (word.empty()) continue;
    bool seen = false;
    // A linear check is enough, since at most eight words are held.
    for (const std::u16string& earlier : taken) seen = seen || earlier == word;
    if (seen) continue;
    list.push_back(js_text::to_utf8(word));
    taken.push_back(std::move(word));
  }
  return list;
}

Json menu_state(const Json* value) {
  const Json& object = js_text::as_object(value);
  Json menu = Json::object();
  static constexpr std::array<std::pair<const char*, const char*>, 5> kFlags = {{
      {"gamePaused", "isGamePaused"},
      {"showingMenus", "isShowingMenus"},
      {"itemMenuOpen", "isItemMenuOpen"},
      {"modalMenuOpen", "isModalMenuOpen"},
      {"dialogueOpen", "isDialogueOpen"},
  }};
  for (const auto& [name, is_name] : kFlags) {
    // Either spelling of a flag sets it, and all five flags are always written as booleans.
    menu[name] =
        js_text::is_true(js_text::member(&object, name)) || js_text::is_true(js_text::member(&object, is_name));
  }
  return menu;
}

std::u16string clipped_text(const Json* value, std::size_t max_units) {
  // Whitespace runs collapse before the cut, so the limit counts units of the collapsed text; the
  // ends are not trimmed.
  std::u16string text = js_text::replace_all(text_of(value), kSpaceRun, u" ");
  if (text.size() > max_units) text.resize(max_units);
  return text;
}

Json dialogue_state(const Json* dialogue, const Json* ui) {
  using js_text::member;
  const Json& d = js_text::as_object(dialogue);
  const Json& speaker = js_text::as_object(member(&d, "speaker"));
  const Json empty_record = Json::object();

  Json options = Json::array();
  const Json& given = js_text::as_array(js_text::first_truthy({member(&d, "options"), member(&d, "choices")}));
  std::size_t position = 0;
  for (const Json& element : given) {
    // The cap counts options that are kept, while `position` also counts skipped elements. With
    // ["", "Yes"] the blank one is dropped and "Yes" keeps index 1.
    if (options.size() >= kMaxOptions) break;
    const std::size_t index = position++;
    // String elements use an empty record, so no id is found for them. Elements that are neither
    // an object nor a string have no text and no id, and are skipped.
    const Json* record = &empty_record;
    const Json* source = nullptr;
    if (element.is_object()) {
      record = &element;
      source = member(&element, "text");
    } else if (element.is_string()) {
      source = &element;
    }
    const std::u16string text = clipped_text(source, 160);
    const std::u16string id = text_of(js_text::first_truthy(
        {member(record, "id"), member(record, "topicId"), member(record, "infoId"), member(record, "formId")}));
    if (text.empty() && id.empty()) continue;
    Json option = Json::object();
    const double given_index = number_or_nan(member(record, "index"));
    // A finite index given by the game overrides the position in the list.
    option["index"] = std::isfinite(given_index) ? number_json(given_index) : Json(index);
    if (!id.empty()) option["id"] = js_text::to_utf8(id);
    if (!text.empty()) option["text"] = js_text::to_utf8(text);
    options.push_back(std::move(option));
  }

  const std::u16string last_line =
      clipped_text(js_text::first_truthy(
                       {member(&d, "lastNpcLine"), member(&d, "lastLine"), member(&d, "text"), member(&d, "npcLine")}),
                   260);
  const std::u16string speaker_name =
      clipped_text(js_text::first_truthy({member(&d, "speakerName"), member(&speaker, "name")}), 80);
  const std::u16string speaker_id = text_of(js_text::first_truthy({member(&d, "speakerId"), member(&speaker, "id")}));
  // Any surviving option marks the dialogue active, even without an active flag.
  const bool active =
      js_text::is_true(member(&d, "active")) || js_text::is_true(member(ui, "dialogueOpen")) || !options.empty();

  Json block = Json::object();
  block["active"] = active;
  block["speaker"] = Json::object();
  block["speaker"]["id"] = js_text::to_utf8(speaker_id);
  block["speaker"]["name"] = js_text::to_utf8(speaker_name);
  block["lastNpcLine"] = js_text::to_utf8(last_line);
  block["options"] = std::move(options);
  block["selectedOption"] = js_text::to_utf8(clipped_text(member(&d, "selectedOption"), 160));
  return block;
}

std::optional<double> distance_to_player(const Json* entity, const Json* second) {
  for (const Json* candidate :
       {js_text::member(second, "distanceToPlayer"), js_text::member(entity, "distanceToPlayer")}) {
    if (candidate == nullptr || candidate->is_null()) continue;
    // An empty string counts as absent, not as a number.
    if (candidate->is_string() && candidate->get_ref<const std::string&>().empty()) continue;
    const double distance = number_or_nan(candidate);
    // Only distances in [0, 1000000) are accepted; a value out of range falls through to the next
    // candidate.
    if (std::isfinite(distance) && distance >= 0 && distance < 1000000) return distance;
  }
  return std::nullopt;
}

std::u16string json_wtext_or(const Json* value, std::u16string_view fallback) {
  return js_text::string_or(value, fallback);
}

std::u16string lowered_trimmed(std::u16string text) { return js_text::lower(js_text::trim_view(text)); }

std::u16string lowered_trimmed_text(const Json* value) {
  if (value != nullptr && value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    // The fast path applies only to all-ASCII strings; any other string, and any non-string value,
    // goes through the general lower-casing at the end.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // In ASCII a unit is a byte, and the blanks trimmed are tab to carriage return and the space.
      const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      std::size_t begin = 0;
      std::size_t end = text.size();
      while (begin < end && blank(text[begin])) ++begin;
      while (end > begin && blank(text[end - 1])) --end;
      std::u16string word(end - begin, u'\0');
      for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        // Only A to Z are shifted, since every other ASCII unit is already in lower case.
        word[i - begin] = static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      }
      return word;
    }
  }
  return lowered_trimmed(js_text::string_or(value, u""));
}

std::u16string lowered_text(const Json* value) { return js_text::lower(text_of(value)); }

bool entity_has_tag(const Json* entity, std::u16string_view tag) {
  for (const Json& element : js_text::as_array(js_text::member(entity, "tags"))) {
    // The comparison is exact and case-sensitive, and tags that are not strings are ignored.
    if (element.is_string() && js_text::to_utf16(element.get_ref<const std::string&>()) == tag) return true;
  }
  return false;
}

bool entity_has_any_tag(const Json* entity, const std::vector<std::u16string>& tags) {
  for (const std::u16string& tag : tags) {
    if (entity_has_tag(entity, tag)) return true;
  }
  return false;
}

std::vector<std::u16string> entity_tags_lowered(const Json* entity) {
  std::vector<std::u16string> tags;
  // Each element adds one entry, including non-strings, so positions line up with the source
  // array.
  for (const Json& element : js_text::as_array(js_text::member(entity, "tags"))) tags.push_back(lowered_text(&element));
  return tags;
}

}  // namespace pimlet::game
