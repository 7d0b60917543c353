/*
 * Turns a model's appraisal answer into bounded emotion and trust steps. parse_appraisal strips
 * code fences and tries a strict JSON parse; when that throws, the text goes to Salvager, which
 * walks it one character at a time and keeps only values that visibly finished. Both paths fill a
 * ParsedAppraisal with the names and levels as written. appraisal_deltas then maps those names
 * onto the eight emotions, keeps the three largest changes against the current levels and clamps
 * every step.
 */
#include "memory/emotions/appraisal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/js_rule.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

// Matches either an opening fence (with an optional "json" tag) at the very start or a closing
// fence at the very end, each with the whitespace around it.
const js_text::Rule& fence_rule() {
  static const js_text::Rule rule(
      u"^[\\t\\n\\x0b\\f\\r ]*```(?:json)?[\\t\\n\\x0b\\f\\r ]*|[\\t\\n\\x0b\\f\\r ]*```[\\t\\n\\x0b\\f\\r ]*\\z",
      false, false);
  return rule;
}

// Keeps one entry per name: a repeated name overwrites the level in place, so the later value wins
// and the entry keeps its first position.
void record(NamedLevels& list, std::u16string_view name, double value) {
  for (auto& entry : list) {
    if (entry.name == name) {
      entry.level = value;
      return;
    }
  }
  list.push_back({std::u16string(name), value});
}

// Space plus the control characters 9 to 13 (tab through carriage return).
bool is_blank(char16_t c) { return c == u' ' || (c >= 9 && c <= 13); }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_emotions_key(std::u16string_view key) { return key == u"emotions" || key == u"emotion"; }

// Lenient scan of a JSON-like object; all state lives on the heap, so nesting depth costs no stack.
class Salvager {
 public:
  explicit Salvager(std::u16string_view text) : text_(text) {}

  // The first non-blank character must be '{', or there is no result. The scan ends at the first
  // character step rejects, or when the outermost object closes. result() then uses whatever was
  // gathered up to that point.
  std::optional<ParsedAppraisal> run() {
    std::size_t i = 0;
    while (i < text_.size() && is_blank(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != u'{') return std::nullopt;
    stack_.emplace_back();
    ++i;
    while (i < text_.size() && !stack_.empty()) {
      if (!step(i)) break;
    }
    return result();
  }

 private:
  // One open object or array; the vector of frames stands in for recursion.
  struct Frame {
    bool object = true;
    std::u16string key;  // the current key inside an object
    // Set once ':' follows the key. A second colon, or a colon before any key, ends the scan.
    bool colon = false;
    // True after '{' or ',' in an object and false once a key string is read; an array frame has
    // it false from the start.
    bool expects_key = true;
    bool under_emotions = false;  // an object opened under the top-level "emotions" or "emotion"
    // The parent object's key under which this container opened, used later to choose between the
    // "emotions" and "emotion" lists.
    std::u16string opened_under;
  };

  // In an array a value may start anywhere; in an object only after a key and its colon.
  bool value_position() const {
    const Frame& top = stack_.back();
    return !top.object || (!top.expects_key && top.colon);
  }

  // A value starts at the current place: a top-level "emotions" key forgets what it held.
  void value_starts() {
    // Only values of root keys matter. Clearing when a value starts means a repeated "emotions"
    // key keeps just the entries of its last value. The seen flag is still set even when that
    // value is not an object, so result() then prefers an empty list.
    if (stack_.size() != 1) return;
    const std::u16string& key = stack_.back().key;
    if (key == u"emotions") {
      emotions_.clear();
      emotions_seen_ = true;
    } else if (key == u"emotion") {
      emotion_.clear();
      emotion_seen_ = true;
    }
  }

  bool step(std::size_t& i) {
    const char16_t c = text_[i];
    if (is_blank(c)) {
      ++i;
      return true;
    }
    Frame& top = stack_.back();
    if (c == u'{' || c == u'[') {
      if (!value_position()) return false;
      value_starts();
      Frame frame;
      frame.object = c == u'{';
      frame.expects_key = frame.object;
      if (top.object) frame.opened_under = top.key;
      // Only an object opened directly under a root "emotions" or "emotion" key collects levels;
      // objects nested deeper, or arrays, do not.
      frame.under_emotions = frame.object && stack_.size() == 1 && top.object && is_emotions_key(top.key);
      stack_.push_back(std::move(frame));
      ++i;
      return true;
    }
    if (c == u'}' || c == u']') {
      // A closer that does not match the innermost container ends the scan. Closing the root sets
      // complete_, which is the only way flat top-level numbers are used in result().
      if (top.object != (c == u'}')) return false;
      stack_.pop_back();
      if (stack_.empty()) complete_ = true;
      ++i;
      return true;
    }
    // Commas are not checked for position. In an object a comma resets the frame to wait for the
    // next key; in an array there is nothing to reset.
    if (c == u',') {
      if (top.object) {
        top.expects_key = true;
        top.colon = false;
        top.key.clear();
      }
      ++i;
      return true;
    }
    if (c == u'"') {
      std::size_t j = i + 1;
      while (j < text_.size() && text_[j] != u'"') j += text_[j] == u'\\' ? 2 : 1;
      if (j >= text_.size()) return false;
      const std::u16string_view raw = text_.substr(i + 1, j - i - 1);
      // Keys are stored raw, with any escapes still in them.
      if (top.object && top.expects_key) {
        top.key.assign(raw);
        top.expects_key = false;
        top.colon = false;
      } else {
        // A string value only marks the start of a value; its text is not kept.
        if (!value_position()) return false;
        value_starts();
      }
      i = j + 1;
      return true;
    }
    if (c == u':') {
      if (!top.object || top.expects_key || top.colon) return false;
      top.colon = true;
      ++i;
      return true;
    }
    if (c == u'-' || is_digit(c)) return number(i);
    // Lowercase words such as true, false or null count as values. Only the root "harm" key reads
    // a boolean from them.
    if (c >= u'a' && c <= u'z') {
      std::size_t j = i;
      while (j < text_.size() && text_[j] >= u'a' && text_[j] <= u'z') ++j;
      if (!value_position()) return false;
      value_starts();
      const std::u16string_view word = text_.substr(i, j - i);
      if (stack_.size() == 1 && top.key == u"harm") {
        if (word == u"true") harm_ = true;
        if (word == u"false") harm_ = false;
      }
      i = j;
      return true;
    }
    return false;
  }

  // Accepts an optional minus, at least one digit, and an optional fraction with at least one
  // digit. There is no exponent: in "1e-2" the 'e' is not an ending character, so the scan stops
  // there.
  bool number(std::size_t& i) {
    std::size_t j = i;
    if (text_[j] == u'-') ++j;
    const std::size_t digits = j;
    while (j < text_.size() && is_digit(text_[j])) ++j;
    if (j == digits) return false;
    if (j < text_.size() && text_[j] == u'.') {
      const std::size_t fraction = ++j;
      while (j < text_.size() && is_digit(text_[j])) ++j;
      if (j == fraction) return false;
    }
    // Only a number that visibly ended counts: "0.4" cut off at the end may have been "0.45".
    bool ended = false;
    for (std::size_t k = j; k < text_.size(); ++k) {
      const char16_t next = text_[k];
      if (next == u'\n' || next == u',' || next == u']' || next == u'}') {
        ended = true;
        break;
      }
      if (!is_blank(next)) break;
    }
    // Example: with `{"fear": 0.4` as the whole text, no ending character follows, so the scan
    // stops and fear is not recorded. `0.4 }` counts because blanks are skipped first.
    if (!ended || !value_position()) return false;
    value_starts();
    const double value = js_text::to_number(text_.substr(i, j - i));
    const Frame& top = stack_.back();
    // Root "trustDelta" becomes the trust delta, and other root keys go to the flat list. At depth
    // two, a number is recorded only inside an object opened under "emotions" or "emotion".
    // Numbers in arrays or deeper levels are dropped.
    if (top.object && !top.key.empty()) {
      if (stack_.size() == 1) {
        if (top.key == u"trustDelta") {
          trust_delta_ = value;
        } else if (!is_emotions_key(top.key)) {
          record(flat_, top.key, value);
        }
      } else if (stack_.size() == 2 && top.under_emotions) {
        record(top.opened_under == u"emotions" ? emotions_ : emotion_, top.key, value);
      }
    }
    i = j;
    return true;
  }

  // Order of preference is the "emotions" list, then "emotion", then flat root numbers, and the
  // flat numbers count only if the root object closed. A trust delta on its own is enough for a
  // result.
  std::optional<ParsedAppraisal> result() {
    ParsedAppraisal parsed;
    if (emotions_seen_) {
      parsed.emotions = std::move(emotions_);
    } else if (emotion_seen_) {
      parsed.emotions = std::move(emotion_);
    } else if (complete_) {
      parsed.emotions = std::move(flat_);
    }
    if (parsed.emotions.empty() && !trust_delta_) return std::nullopt;
    parsed.trust_delta = trust_delta_;
    parsed.is_object = true;
    parsed.harm = harm_;
    return parsed;
  }

  std::u16string_view text_;
  std::vector<Frame> stack_;
  NamedLevels emotions_, emotion_, flat_;
  bool emotions_seen_ = false, emotion_seen_ = false, complete_ = false, harm_ = false;
  std::optional<double> trust_delta_;
};

}  // namespace

std::optional<ParsedAppraisal> salvage_appraisal(std::u16string_view text) { return Salvager(text).run(); }

std::optional<ParsedAppraisal> parse_appraisal(std::u16string_view answer) {
  // Run twice so that both an opening and a closing fence can go when each call removes one match.
  std::u16string text = js_text::replace_first(answer, fence_rule(), u"");
  text = js_text::replace_first(text, fence_rule(), u"");
  nlohmann::json json;
  try {
    json = parse_json<nlohmann::json>(js_text::to_utf8(text));
  } catch (const JsonParseError&) {
    // The fallback scans the text with its fences already stripped.
    return salvage_appraisal(text);
  }
  ParsedAppraisal parsed;
  // Valid JSON that is not an object gives a result with is_object false rather than none, and
  // appraisal_deltas turns that into no steps.
  if (!json.is_object()) return parsed;
  parsed.is_object = true;
  // Without an "emotions" or "emotion" key the root itself is read as a flat list. Its
  // "trustDelta" and "harm" entries land there too, but they are not emotion names and are dropped
  // later.
  const nlohmann::json* source = &json;
  if (const auto it = json.find("emotions"); it != json.end()) {
    source = &*it;
  } else if (const auto it2 = json.find("emotion"); it2 != json.end()) {
    source = &*it2;
  }
  if (source->is_object()) {
    for (const auto& [name, value] : source->items()) {
      // Non-number values become NaN; appraisal_deltas skips them through its finite check.
      parsed.emotions.push_back({js_text::to_utf16(name), value.is_number() ? value.get<double>() : std::nan("")});
    }
  }
  if (const auto it = json.find("trustDelta"); it != json.end() && it->is_number()) {
    parsed.trust_delta = it->get<double>();
  }
  if (const auto it = json.find("harm"); it != json.end() && it->is_boolean()) parsed.harm = it->get<bool>();
  return parsed;
}

std::optional<NamedLevels> appraisal_deltas(const ParsedAppraisal& parsed, const NamedLevels& levels) {
  // Names are normalised and duplicates merged, then targets are ranked by distance from the
  // current level. The three furthest become steps of at most 0.25, and trust is added at most
  // 0.025.
  if (!parsed.is_object) return std::nullopt;
  NamedLevels targets;
  for (const auto& entry : parsed.emotions) {
    const std::u16string name = normalize_emotion_name(entry.name);
    // Recognised feelings outside the eight, such as pain or guilt, are dropped here; a synonym
    // such as "grief" survives as sadness.
    if (!is_emotion_name(name)) continue;
    if (!std::isfinite(entry.level) || entry.level < 0 || entry.level > 1) continue;
    bool known = false;
    // Two words for the same emotion keep the larger level: "anger":0.6 and "rage":0.8 give
    // irritation 0.8.
    for (auto& target : targets) {
      if (target.name == name) {
        target.level = std::max(target.level, entry.level);
        known = true;
      }
    }
    if (!known) targets.push_back({name, entry.level});
  }
  // A missing or non-finite current level reads as 0.
  const auto current = [&](const std::u16string& name) {
    const auto found = find_named_value(levels, name);
    return found && std::isfinite(*found) ? *found : 0.0;
  };
  // Stable, so equal gaps keep the order the model wrote. Example: fear 0.9 against current 0.28
  // has a gap of 0.62 and ranks above curiosity 0.8 against 0.72.
  std::stable_sort(targets.begin(), targets.end(), [&](const NamedLevel& a, const NamedLevel& b) {
    return std::abs(a.level - current(a.name)) > std::abs(b.level - current(b.name));
  });
  if (targets.size() > 3) targets.resize(3);
  NamedLevels deltas;
  for (const auto& target : targets) {
    // Example: fear 0.9 against 0.28 is 0.62, which is clamped to a step of 0.25.
    deltas.push_back({target.name, std::clamp(target.level - current(target.name), -0.25, 0.25)});
  }
  if (parsed.trust_delta && std::isfinite(*parsed.trust_delta)) {
    deltas.push_back({u"trust", std::clamp(*parsed.trust_delta, -0.025, 0.025)});
  }
  if (deltas.empty()) return std::nullopt;
  return deltas;
}

}  // namespace pimlet
