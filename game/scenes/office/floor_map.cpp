/*
 * Describes the office floor as a fixed table of sixteen cubicles, built once in serpentine order,
 * and answers questions about it. Spoken codes such as "row two, cubicle bravo" are rewritten to
 * "2b" before codes are collected in upper case. relative_cubicles finds the dog's cubicle from
 * the office state's node label or cell code. It measures every cubicle's distance from the dog's
 * position, drops the current cubicle, the lift and rows with a closed shutter, and sorts the rest
 * with CloserCubicle. From that order it fills the next, nearest, farthest, across and four
 * directional slots.
 */
#include "game/scenes/office/floor_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using js_text::Json;

// grid is indexed by row and column, with only the end columns named.
std::array<Cubicle, cubicle_count> build_table() {
  static constexpr const char* grid[4][4] = {{"desk", nullptr, nullptr, "balloon"},
                                             {"fern", nullptr, nullptr, "printer"},
                                             {"cooler", nullptr, nullptr, "yellow"},
                                             {"archive", nullptr, nullptr, "lift"}};
  static constexpr std::pair<const char*, const char*> labels[] = {
      {"desk", "your desk"},    {"balloon", "red balloon cubicle"}, {"fern", "fern cubicle"},
      {"printer", "printer"},   {"cooler", "water cooler"},         {"yellow", "yellow cubicle"},
      {"lift", "service lift"}, {"archive", "filing cabinets"}};
  std::array<Cubicle, cubicle_count> table;
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    for (int d = 0; d < 4; ++d) {
      // Odd row indices run backwards: i = 1, d = 0 gives w = 3, code "2D", the printer at table
      // index 4, with x = 6 and z = 3.7.
      const int w = (i % 2 == 1) ? 3 - d : d;
      const char letter = "ABCD"[w];
      const std::string code = std::to_string(i + 1) + letter;
      Cubicle& c = table[n++];
      // Unnamed cells get ids such as "cell-2B" and keep the label "cubicle 2B".
      c.id = grid[i][w] ? grid[i][w] : "cell-" + code;
      c.label = "cubicle " + code;
      for (const auto& [id, label] : labels) {
        if (c.id == id) c.label = label;
      }
      c.code = code;
      c.row = i + 1;
      c.column = letter;
      c.row_index = i;
      // Columns A to D sit at x = -6, -2, 2, 6; rows sit at z = 7.7, 3.7, about -0.3 and -4.3.
      c.x = 4.0 * w - 6;
      // Evaluated in this order so row 3 sits at the same -0.30000000000000004 as the game page's.
      c.z = (6.0 - 4.0 * i) + 1.7;
      // The lift keeps its row and column but has its own depth.
      if (c.id == "lift") c.z = -6.65;
    }
  }
  return table;
}

std::string build_landmark_block() {
  std::string block;
  const auto& table = cubicles();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The first line reads "o0=your desk;landmark".
    block += "o" + std::to_string(i) + "=" + table[i].label + ";landmark\n";
  }
  return block;
}

// Built before the entry point: the turn context searches for this exact text on every turn.
const std::string landmark_text = build_landmark_block();

// Digits fall through unchanged, since the rule's other choice for this group is one digit 1-4.
char16_t number_digit(std::u16string_view word) {
  if (word == u"one") return u'1';
  if (word == u"two") return u'2';
  if (word == u"three") return u'3';
  if (word == u"four") return u'4';
  return word.empty() ? u'?' : word[0];
}

// Plain letters a-d fall through unchanged as their own first character.
char16_t column_letter(std::u16string_view word) {
  if (word == u"ay" || word == u"alpha") return u'a';
  if (word == u"bee" || word == u"bravo") return u'b';
  if (word == u"see" || word == u"sea" || word == u"charlie") return u'c';
  if (word == u"dee" || word == u"delta") return u'd';
  return word.empty() ? u'?' : word[0];
}

const js_text::Rule& spoken_code_rule() {
  // Group 1 is the row and group 2 the column. "2b" itself also matches and is rewritten to the
  // same text.
  static const js_text::Rule rule = js_text::Rule::from_js(
      u"\\b(?:row\\s+)?(one|two|three|four|[1-4])[\\s-]*(?:[.,]\\s*)?(?:(?:and\\s+)?(?:cubicle|desk|column)\\s+)?"
      u"(alpha|bravo|charlie|delta|bee|see|sea|dee|ay|[a-d])\\b",
      false);
  return rule;
}

const js_text::Rule& code_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(u"\\b[1-4][a-d]\\b", false);
  return rule;
}

// Math.hypot's scaled form, so ties between equal distances come out exactly equal.
double hypot_js(double dx, double dz) {
  // An infinite side gives infinity even when the other side is NaN.
  if (std::isinf(dx) || std::isinf(dz)) return std::numeric_limits<double>::infinity();
  if (std::isnan(dx) || std::isnan(dz)) return std::numeric_limits<double>::quiet_NaN();
  // Dividing by the larger magnitude keeps both squares at most 1: dx = 3, dz = 4 gives m = 4, a
  // sum of 1.5625, and 1.25 × 4 = 5.
  const double m = std::max(std::fabs(dx), std::fabs(dz));
  if (m == 0) return 0;
  const double a = dx / m;
  const double b = dz / m;
  // Kahan summation of the two squares.
  double sum = 0;
  double carry = 0;
  for (const double term : {a * a, b * b}) {
    const double y = term - carry;
    const double t = sum + y;
    carry = (t - sum) - y;
    sum = t;
  }
  return std::sqrt(sum) * m;
}

// Stable insertion sort: the comparators here may see NaN, and sixteen entries need nothing faster.
template <typename Less>
void stable_sort_small(std::vector<const Cubicle*>& items, Less less) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Cubicle* item = items[i];
    std::size_t j = i;
    // Only a strictly smaller item moves left, so equal items keep their order, and a comparison
    // that is false for NaN leaves the item in place.
    while (j > 0 && less(*item, *items[j - 1])) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = item;
  }
}

const Json* string_member(const Json& object, const char* name) {
  const Json* value = js_text::find_member(&object, name);
  return value && value->is_string() ? value : nullptr;
}

}  // namespace

const std::array<Cubicle, cubicle_count>& cubicles() {
  // Built on first use and shared by every caller afterwards.
  static const std::array<Cubicle, cubicle_count> table = build_table();
  return table;
}

// Pointer difference from the table start, so the argument must be an element of cubicles().
std::size_t cubicle_index(const Cubicle& cubicle) { return static_cast<std::size_t>(&cubicle - cubicles().data()); }

const std::string& landmark_block() { return landmark_text; }

std::u16string normalize_cubicle_codes(std::u16string_view utterance) {
  const std::u16string text = js_text::lower(utterance);
  const js_text::Rule& rule = spoken_code_rule();
  std::u16string out;
  std::size_t position = 0;
  while (position <= text.size()) {
    const js_text::Match found = rule.match(text, position);
    if (!found.matched) break;
    const auto [start, end] = found.groups[0];
    // Copies the text between the last match and this one unchanged.
    out.append(text, position, start - position);
    out += number_digit(found.group(text, 1));
    out += column_letter(found.group(text, 2));
    // The rule cannot match empty text, so end always moves on.
    position = std::max(end, start + 1);
  }
  // The text after the last match is copied unchanged.
  if (position < text.size()) out.append(text, position);
  return out;
}

std::vector<std::string> cubicle_references(std::u16string_view utterance) {
  const std::u16string text = normalize_cubicle_codes(utterance);
  std::vector<std::string> codes;
  std::size_t position = 0;
  // "2b then 2B" yields one "2B", because codes are upper-cased before the duplicate check.
  while (position < text.size()) {
    const js_text::Match found = code_rule().match(text, position);
    if (!found.matched) break;
    std::string code = js_text::utf16_to_utf8(found.group(text, 0));
    for (char& c : code) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
    // A code match is two characters long, so the position always advances.
    position = found.groups[0].second;
  }
  return codes;
}

const Cubicle* RelativeCubicles::slot(std::string_view name) const {
  // This array must list the slots in the same order as relative_slot_names.
  const Cubicle* const slots[] = {next, nearest, farthest, across, behind, ahead, left, right};
  for (std::size_t i = 0; i < relative_slot_names.size(); ++i) {
    if (relative_slot_names[i] == name) return slots[i];
  }
  return nullptr;
}

bool CloserCubicle::operator()(const Cubicle& a, const Cubicle& b) const {
  const std::size_t ia = cubicle_index(a);
  const std::size_t ib = cubicle_index(b);
  // When the distances differ and are comparable, the nearer cubicle wins. Otherwise a comes first
  // only if it lies after the current index in the serpentine and b does not; in every other case
  // the result is false, which keeps the original order.
  const double d = distance[ia] - distance[ib];
  if (d != 0 && !std::isnan(d)) return d < 0;
  return ia > current && !(ib > current);
}

bool closer_cubicle(const CloserCubicle& order, const Cubicle& a, const Cubicle& b) { return order(a, b); }

const Cubicle* cubicle_toward(const std::vector<const Cubicle*>& candidates, FloorPoint origin, FloorPoint direction) {
  for (const Cubicle* c : candidates) {
    const double dx = c->x - origin.x;
    const double dz = c->z - origin.z;
    // Projection onto the direction and the absolute cross product. The direction is not
    // normalised, so both thresholds scale with its length. From (0,0) facing (0,-1), a cubicle at
    // (0,-4) has forward 4 and side 0.
    const double forward = dx * direction.x + dz * direction.z;
    const double side = std::fabs(dx * direction.z - dz * direction.x);
    // Candidates come in closest-first order, so the nearest cubicle in the cone wins.
    if (forward > 0.5 && forward > side) return c;
  }
  return nullptr;
}

RelativeCubicles relative_cubicles(const Json& world) {
  RelativeCubicles result;
  const Json& state = js_text::as_object(js_text::find_member(&world, "state"));
  const Json& office = js_text::as_object(js_text::find_member(&state, "office"));
  const auto& table = cubicles();

  const Cubicle* current = nullptr;
  // The node label is tried before the cell code.
  if (const Json* node = string_member(office, "node")) {
    for (const Cubicle& c : table) {
      if (c.label == node->get_ref<const std::string&>()) {
        current = &c;
        break;
      }
    }
  }
  if (!current) {
    if (const Json* cell = string_member(office, "cell")) {
      for (const Cubicle& c : table) {
        if (c.code == cell->get_ref<const std::string&>()) {
          current = &c;
          break;
        }
      }
    }
  }
  // Without a current cubicle, found stays false and every slot stays null.
  if (!current) return result;

  FloorPoint origin{current->x, current->z};
  // A truthy position replaces the cubicle's centre as the origin for distances and directions.
  if (const Json* position = js_text::find_member(&office, "position"); js_text::truthy(position)) {
    origin = {js_text::value_to_number(js_text::member(position, "x")),
              js_text::value_to_number(js_text::member(position, "z"))};
  }
  // The default facing points toward decreasing z, which means toward higher row numbers.
  FloorPoint facing{0, -1};
  if (const Json* f = js_text::find_member(&office, "facing"); js_text::truthy(f)) {
    facing = {js_text::value_to_number(js_text::member(f, "x")), js_text::value_to_number(js_text::member(f, "z"))};
  }

  std::array<double, cubicle_count> distance{};
  for (std::size_t i = 0; i < table.size(); ++i) distance[i] = hypot_js(table[i].x - origin.x, table[i].z - origin.z);

  const Json* shutters = js_text::find_member(&office, "shutters");
  std::vector<const Cubicle*> candidates;
  for (const Cubicle& c : table) {
    // The lift is never a relative target.
    if (c.id == current->id || c.id == "lift") continue;
    // shutters is indexed by row index; only an explicit false removes that row, and missing or
    // non-boolean entries leave it open.
    if (shutters && shutters->is_array() && static_cast<std::size_t>(c.row_index) < shutters->size()) {
      const Json& open = (*shutters)[static_cast<std::size_t>(c.row_index)];
      if (open.is_boolean() && !open.get<bool>()) continue;
    }
    candidates.push_back(&c);
  }

  const CloserCubicle order{distance, cubicle_index(*current)};
  stable_sort_small(candidates, order);

  for (const Cubicle* c : candidates) {
    // next is the closest candidate in the dog's own row.
    if (c->row == current->row) {
      result.next = c;
      break;
    }
  }
  result.nearest = candidates.empty() ? nullptr : candidates.front();
  std::vector<const Cubicle*> by_far = candidates;
  // Reversed distance order; NaN distances keep their closer-first position.
  stable_sort_small(by_far, [&](const Cubicle& a, const Cubicle& b) {
    const double d = distance[cubicle_index(b)] - distance[cubicle_index(a)];
    return d < 0;  // false for NaN
  });
  result.farthest = by_far.empty() ? nullptr : by_far.front();
  // A and D mirror each other, as do B and C: 'B' gives 'A' + ('D' - 'B') = 'C'.
  const char mirror = static_cast<char>('A' + ('D' - current->column));
  for (const Cubicle* c : candidates) {
    if (c->row == current->row && c->column == mirror) {
      result.across = c;
      break;
    }
  }
  result.behind = cubicle_toward(candidates, origin, {-facing.x, -facing.z});
  result.ahead = cubicle_toward(candidates, origin, {facing.x, facing.z});
  // Facing (0,-1) makes left (-1,0) and right (1,0).
  result.left = cubicle_toward(candidates, origin, {facing.z, -facing.x});
  result.right = cubicle_toward(candidates, origin, {-facing.z, facing.x});
  // found is true once a current cubicle is known, even when every slot is null.
  result.found = true;
  return result;
}

}  // namespace pimlet::game::office
