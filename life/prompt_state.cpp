/*
 * Parses a state text into lines, each filed under the header line above it and classed as keyed
 * (a lower-case key before "="), listed (a "- " bullet, or a line under a RECENT, MEMORIES or
 * ACTION RESULTS header) or fixed. state_update_lines compares the parses of the old and new text.
 * Every old line must reappear in its section, be listed, or be keyed with its key still present;
 * otherwise the change cannot be appended. New lines become an update section. prompt_state_update
 * uses that section to choose between appending to the cached or remembered block and replacing
 * the block, converting between UTF-8 and UTF-16 along the way.
 */
#include "life/prompt_state.h"

#include <algorithm>
#include <set>
#include <utility>

#include "text/js_string.h"

namespace pimlet {
namespace {

// The leading line feed leaves a blank line before the header; state_update_lines adds another
// only when base lacks a final line feed.
constexpr std::u16string_view updates_header =
    u"\nUPDATES SINCE THE STATE ABOVE (each replaces what it describes; newest last)\n";
// Beyond these an update section costs about as much as re-reading the state, and reads worse.
constexpr std::size_t max_update_lines = 24;
// Counted in UTF-16 code units of the update lines alone, without the header.
constexpr std::size_t max_update_units = 1500;

bool is_upper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool is_lower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Visits every line, including an empty one after a final line feed, so "a\nb\n" gives "a", "b",
// "" and empty text gives one empty line; a "\r" stays part of its line.
template <typename Visit>
void for_each_line(std::u16string_view text, Visit visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(u'\n', start);
    visit(text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos) return;
    start = end + 1;
  }
}

// A header has no "=", and the text before its first "(" (with trailing spaces dropped) is at
// least three units of upper-case ASCII letters, digits, spaces and hyphens, with one or more
// letters: "RECENT (last 5)" is a header, "AB" and "123" are not.
bool is_header(std::u16string_view line) {
  if (line.find(u'=') != std::u16string_view::npos) return false;
  std::u16string_view head = line.substr(0, line.find(u'('));
  while (!head.empty() && head.back() == u' ') head.remove_suffix(1);
  if (head.size() < 3) return false;
  bool letter = false;
  for (const char16_t c : head) {
    if (is_upper(c)) {
      letter = true;
    } else if (c != u' ' && c != u'-' && !is_digit(c)) {
      return false;
    }
  }
  return letter;
}

}  // namespace

std::vector<StateLine> parse_state_lines(std::u16string_view text) {
  std::vector<StateLine> lines;
  std::u16string section;
  for_each_line(text, [&](std::u16string_view line) {
    // Lines that are empty or all spaces are dropped, and header lines are not emitted; they only
    // become the section of the lines after them.
    if (line.find_first_not_of(u' ') == std::u16string_view::npos) return;
    if (is_header(line)) {
      section.assign(line);
      return;
    }
    StateLine parsed;
    parsed.section = section;
    parsed.line.assign(line);
    const std::size_t equals = line.find(u'=');
    if ((line.size() >= 2 && line.starts_with(u"- ")) || section.starts_with(u"RECENT") ||
        section.starts_with(u"MEMORIES") || section.starts_with(u"ACTION RESULTS")) {
      parsed.kind = StateLine::Kind::listed;
    } else if (equals != std::u16string_view::npos && equals > 0 && is_lower(line[0]) &&
               std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(equals),
                           [](char16_t c) { return is_lower(c) || is_digit(c) || c == u'_' || c == u' '; })) {
      parsed.kind = StateLine::Kind::keyed;
      parsed.key.assign(line.substr(0, equals));
    }
    lines.push_back(std::move(parsed));
  });
  return lines;
}

bool state_is_asleep(std::u16string_view text) {
  bool asleep = false;
  for_each_line(text, [&](std::u16string_view line) { asleep = asleep || line == u"mood=asleep"; });
  return asleep;
}

std::optional<std::u16string> state_update_lines(std::u16string_view base, std::u16string_view next) {
  const std::vector<StateLine> old_lines = parse_state_lines(base);
  const std::vector<StateLine> new_lines = parse_state_lines(next);

  // These views point into the StateLine strings of old_lines and new_lines, which outlive every
  // use here.
  std::set<std::pair<std::u16string_view, std::u16string_view>> new_placed, old_placed;
  std::set<std::u16string_view> new_keys;
  for (const StateLine& line : new_lines) {
    new_placed.emplace(line.section, line.line);
    if (line.kind == StateLine::Kind::keyed) new_keys.insert(line.key);
  }
  for (const StateLine& line : old_lines) {
    old_placed.emplace(line.section, line.line);
    // With old "mood=calm" and new "mood=happy", the old line survives through its key "mood". An
    // old fixed line missing from next fails, and the caller must rebuild.
    const bool survives = new_placed.count({line.section, line.line}) != 0 || line.kind == StateLine::Kind::listed ||
                          (line.kind == StateLine::Kind::keyed && new_keys.count(line.key) != 0);
    if (!survives) return std::nullopt;
  }

  std::u16string updates;
  std::size_t count = 0;
  for (const StateLine& line : new_lines) {
    // Only lines new to their section are reported. A listed line that vanished from next is
    // passed over without any report.
    if (old_placed.count({line.section, line.line}) != 0) continue;
    ++count;
    // Keyed lines name themselves; any other line is prefixed with its header, or with "NOTE" when
    // it came before the first header.
    if (line.kind != StateLine::Kind::keyed) {
      updates += line.section.empty() ? std::u16string_view(u"NOTE") : std::u16string_view(line.section);
      updates += u": ";
    }
    updates += line.line;
    updates += u'\n';
  }
  // An empty string, unlike an absent result, means nothing changed and the existing block still
  // holds.
  if (count == 0) return std::u16string();
  // Example: 25 new lines exceed the limit of 24, and the change is refused as if it could not be
  // appended.
  if (count > max_update_lines || updates.size() > max_update_units) return std::nullopt;

  std::u16string section;
  if (!base.empty() && base.back() != u'\n') section += u'\n';
  section += updates_header;
  section += updates;
  return section;
}

StateUpdate prompt_state_update(std::string_view previous, std::string_view remembered, std::string_view next,
                                bool room) {
  StateUpdate result;
  const std::u16string next16 = js_text::utf8_to_utf16(next);
  const bool asleep = state_is_asleep(next16);

  if (!previous.empty()) {
    const std::u16string previous16 = js_text::utf8_to_utf16(previous);
    const bool same_sleep = state_is_asleep(previous16) == asleep;
    // A cached prefix exists. The update is tried only when the prefix has room and the sleep
    // state is unchanged, because waking or falling asleep always rebuilds.
    if (room && same_sleep) {
      if (const auto section = state_update_lines(previous16, next16)) {
        // The section opens a later user turn instead of following the cached block, so the line
        // feeds that would separate it from that block go.
        std::string update = js_text::utf16_to_utf8(*section);
        // The block that replaces the prefix lines is passed as text, and rebuild asks for a new
        // prefix; remember makes the caller keep next.
        update.erase(0, update.find_first_not_of('\n'));
        result.update = std::move(update);
        return result;
      }
    }
    // The reason names the first failed test in this order: room, then sleep, then appendability.
    result.reason = !room ? "out of room" : !same_sleep ? "sleep changed" : "a change that cannot be appended";
    result.text.assign(next);
    result.rebuild = true;
    result.remember = true;
    return result;
  }

  // There is no cached prefix, but a remembered state exists. Keeping it as the block with an
  // update appended leaves remember false, so the remembered state stays the base of later
  // updates.
  if (!remembered.empty()) {
    const std::u16string remembered16 = js_text::utf8_to_utf16(remembered);
    if (state_is_asleep(remembered16) == asleep) {
      if (const auto section = state_update_lines(remembered16, next16)) {
        result.text.assign(remembered);
        result.update = js_text::utf16_to_utf8(*section);
        return result;
      }
    }
  }
  result.text.assign(next);
  result.remember = true;
  return result;
}

}  // namespace pimlet
