/*
 * Parses the action section that ends a jar reply and strips inline action tags from text.
 * parse_action_line matches a line against a reply_rules pattern, maps a spelled-out action word
 * to its letter through a word table from reply_rules, and checks the code against the targets it
 * may take. check_action_letter applies the stricter per-code target rules to a want. is_want_line
 * recognizes the WANT line, including its cut-short forms. A single tag scan, strip_tags, serves
 * both public strip functions and reports whether the text ended inside a possible tag.
 */
#include "conversation/reply_lines.h"

#include <stdexcept>

#include "conversation/reply_rules.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

bool in(std::u16string_view set, char16_t unit) { return set.find(unit) != std::u16string_view::npos; }

// Only space and tab are blank here; a carriage return ends a blank run.
bool blank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

bool tag_body_unit(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
         unit == u'-' || unit == u'_';
}

bool picture_target(std::u16string_view target) {
  // "i" followed by one or more digits, as in "i12"; "i" alone fails the size test.
  if (target.size() < 2 || target[0] != u'i') return false;
  for (std::size_t i = 1; i < target.size(); ++i) {
    if (target[i] < u'0' || target[i] > u'9') return false;
  }
  return true;
}

// "t0" to "t6": the targets named in the jar's state text.
bool named_target(std::u16string_view target) {
  return target.size() == 2 && target[0] == u't' && target[1] >= u'0' && target[1] <= u'6';
}

// The action-word table: "<letter> <word>[|<word>]" per line; 0 when no line names the word.
char16_t letter_for_word(std::u16string_view word, const std::u16string& table) {
  std::u16string_view rest = table;
  while (!rest.empty()) {
    const std::size_t end = rest.find(u'\n');
    const std::u16string_view line = rest.substr(0, end);
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    // Any line under two units throws, such as an empty line between two others; a single trailing
    // line feed just ends the loop.
    if (line.size() < 2) throw std::out_of_range("Action word table line too short");
    // The letter and the unit after it are skipped. The first line naming the word wins, and
    // either side of the bar may match.
    const std::u16string_view words = line.substr(2);
    const std::size_t bar = words.find(u'|');
    const std::u16string_view one = words.substr(0, bar);
    const std::u16string_view two = bar == std::u16string_view::npos ? std::u16string_view() : words.substr(bar + 1);
    if (word == one || (bar != std::u16string_view::npos && word == two)) return line[0];
  }
  return 0;
}

}  // namespace

std::optional<ReplyAction> parse_action_line(std::u16string_view line) {
  const js_text::Match match = reply_rules::find(17, line, 0);
  if (!match.matched) return std::nullopt;
  std::u16string code(match.group(line, 1));
  // Only the lowered copy is looked up. A code that names no word keeps its own case, so "S" stays
  // "S" unless the table lists "s".
  std::u16string lowered = code;
  for (char16_t& unit : lowered) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
  }
  // Read once, on the first call, and kept for the rest of the process.
  static const std::u16string table = reply_rules::text(20);
  if (const char16_t letter = letter_for_word(lowered, table); letter != 0) code = std::u16string(1, letter);
  if (code.size() != 1 || !in(action_alphabet, code[0])) return std::nullopt;

  // N never carries a target, whatever the line holds.
  if (code == u"N") return ReplyAction{code, std::nullopt};
  const bool targetless = in(targetless_codes, code[0]);
  const auto [start, end] = match.groups[2];
  const bool has_target = start != js_text::Match::unset && end > start;
  const std::u16string_view target = has_target ? match.group(line, 2) : std::u16string_view();
  // A missing target, or one containing a colon, is accepted only for targetless codes and is then
  // dropped: "S" gives {S, none}, and "L" with no target gives nothing.
  if (!has_target || target.find(u':') != std::u16string_view::npos) {
    if (!targetless) return std::nullopt;
    return ReplyAction{code, std::nullopt};
  }
  // "-" stands for no target.
  if (target == u"-") return ReplyAction{code, std::nullopt};
  return ReplyAction{code, std::u16string(target)};
}

bool check_action_letter(const ReplyWant& want) {
  if (want.code.size() != 1 || !in(action_alphabet, want.code[0])) return false;
  const char16_t code = want.code[0];
  // N, C and T are never valid wants.
  if (code == u'N' || code == u'C' || code == u'T') return false;
  const std::u16string_view target = want.target;
  if (target == u"t7" || target == u"t8") return false;
  // Picture targets such as "i3" go only with L, M or I.
  if (picture_target(target)) return code == u'L' || code == u'M' || code == u'I';
  // Past this point the target is "-" or one of t0 to t6.
  if (target != u"-" && !named_target(target)) return false;
  if (in(u"NCDSTAKBGWV", code)) return target == u"-";
  switch (code) {
    case u'E':
      return target == u"t2";
    case u'F':
    case u'P':
      return target == u"t0" || target == u"t1";
    case u'R':
      return target == u"t3";
    case u'U':
    case u'H':
      // H also takes "-", while U needs t5.
      return target == u"t5" || (code == u'H' && target == u"-");
    case u'Y':
      return target == u"-" || target == u"t4";
    case u'X':
      return target == u"t6";
    case u'Z':
      return target == u"t4";
    case u'L':
    case u'M':
    case u'I':
    case u'Q':
      // Any of t0 to t6, but not "-".
      return named_target(target);
    default:
      return false;
  }
}

bool is_want_line(std::u16string_view line) {
  // Cut-short prefixes count only as the whole line, so a stream that ends mid-word is still taken
  // for a WANT line; "WANTED" fails the colon test below.
  if (line == u"W" || line == u"WA" || line == u"WAN" || line == u"WANT") return true;
  if (line.substr(0, 4) != u"WANT") return false;
  // "WANT :" opens the section like "WANT:" does, so it is read as a WANT line too.
  std::size_t at = 4;
  while (at < line.size() && blank(line[at])) ++at;
  return at < line.size() && line[at] == u':';
}

namespace {

// The tag pass; `open` tells whether the text ended inside what may still become a tag.
std::u16string strip_tags(std::u16string_view text, bool finished, bool& open) {
  open = false;
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_blanks = [&](std::size_t at) {
    while (at < n && blank(text[at])) ++at;
    return at;
  };
  while (i < n) {
    if (text[i] != u'<') {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // The text may end inside a tag: hold it back while streaming; once finished, a tag cut before its
    // colon is plain text and one cut after it is dropped.
    std::size_t at = skip_blanks(i + 1);
    if (at == n) {
      open = true;
      if (finished) out.append(text.substr(i));
      return out;
    }
    // A "<" not followed by an action letter is kept, and scanning resumes at the next unit:
    // "<<S:x>" keeps the first "<" and strips the rest.
    if (!in(action_alphabet, text[at])) {
      out.push_back(u'<');
      ++i;
      continue;
    }
    at = skip_blanks(at + 1);
    if (at == n) {
      open = true;
      if (finished) out.append(text.substr(i));
      return out;
    }
    if (text[at] != u':') {
      out.push_back(u'<');
      ++i;
      continue;
    }
    at = skip_blanks(at + 1);
    std::size_t body_end = at;
    while (body_end < n && tag_body_unit(text[body_end])) ++body_end;
    const std::size_t next = skip_blanks(body_end);
    // Reaching the end after the body, trailing blanks included, is open whatever finished says,
    // and the partial tag is dropped.
    if (next == n) {
      open = true;
      return out;
    }
    // Without a closing ">", the tag still ends at its body and what follows is kept: "<S: sit hi"
    // yields " hi".
    i = text[next] == u'>' ? next + 1 : body_end;
  }
  return out;
}

}  // namespace

std::u16string strip_action_tags(std::u16string_view text, bool finished) {
  bool open = false;
  return strip_tags(text, finished, open);
}

bool action_tag_open(std::u16string_view text) {
  bool open = false;
  // The open flag does not depend on finished, so the stripped text is simply discarded.
  strip_tags(text, true, open);
  return open;
}

}  // namespace pimlet
