/*
 * Turns a model's reply into the speech to be voiced. The reply may mix a circled-digit voice
 * mark, action lines headed "ACT:" and a "SAY:" part. GameReply keeps the raw text and a canonical
 * form that is cached until set_text, preset_voice or append invalidates it. feed appends each
 * streamed chunk and takes the speech after "\nSAY:", or the whole canonical text. It reads a
 * leading digit mark or mood word into the voice, cuts at the first action token, strips labels
 * and leaked phrases, and returns only the speech beyond what it returned before.
 */
#include "game/host/game_reply.h"

#include "conversation/reply_head.h"
#include "conversation/reply_rules.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// The Unicode circled digits one to six; each one selects a voice in voice_for_digit.
constexpr char16_t first_digit = u'\u2460';
constexpr char16_t last_digit = u'\u2465';

bool is_digit_mark(char16_t c) { return c >= first_digit && c <= last_digit; }
bool is_blank(char16_t c) { return c == u'\t' || c == u'\r' || c == u' '; }
bool is_head_space(char16_t c) { return is_blank(c) || c == u'\n'; }

// The letter class of the action table, spliced into the rules below.
#define PIMLET_LETTERS u"[NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw]"

struct Rules {
  Rule action_line = Rule::from_js(u"(^|\\n)([ \\t]*(?:ACT:)?" PIMLET_LETTERS u":[^\\n]*)", false);
  Rule act_spacing = Rule::from_js(u"(^|\\n|\\s)ACT[:_ \\t]*[_ \\t][:_ \\t]*(?=[A-Za-z])", false);
  Rule letter_spacing = Rule::from_js(u"(^|\\n|\\s)ACT:([A-Za-z])[:_ \\t]*[_ \\t][:_ \\t]*(?=\\S)", false);
  Rule double_colon = Rule::from_js(u"(^|\\n)[ \\t]*::(?=" PIMLET_LETTERS u":(?:-|player|o\\d+)(?=[:\\s]|$))", false);
  Rule bare_none = Rule::from_js(u"(^|[\u2460-\u2465]|\\s)N:(?:-)?(?=\\s*$|\\n)", false);
  Rule bare_letter = Rule::from_js(u"(^|[\u2460-\u2465]|\\s)(" PIMLET_LETTERS u":)", false);
  Rule inline_act = Rule::from_js(u"([^\\n])([ \\t]*ACT:)", false);
  Rule opening_none = Rule::from_js(u"^(\\s*(?:[\u2460-\u2465]\\s*)?):?N:(?:-)?[ \\t]*(?=\\n|$)", false);
  Rule act_head = Rule::from_js(u"^\\s*(?:[\u2460-\u2465]\\s*)?ACT:", false);
  Rule none_prefix = Rule::from_js(u"^\\s*(?:[\u2460-\u2465]\\s*)?:(?:N(?::(?:-)?)?)?\\s*$", false);
  Rule leading_digit = Rule::from_js(u"^\\s*([\u2460-\u2465])", false);
  Rule junk_line = Rule::from_js(u"^\\s*(?:ing|ing_time_limit_reached)[.!]?\\s*$", true);
  Rule action_token = Rule::from_js(u"(?:^|\\s)(?:ACT:|" PIMLET_LETTERS u"[:=])", false);
  Rule growing_token = Rule::from_js(u"(^|\\s)(?:A|AC|ACT|" PIMLET_LETTERS u")$", false);
  Rule label_line = Rule::from_js(u"^\\s*[a-z]+_+[ \\t]*(?:\\n|$)", true);
  Rule colon_line = Rule::from_js(u"(^|\\n)[ \\t]*:[^\\n]*", false);
};

#undef PIMLET_LETTERS

// A function-local static, so the rules are compiled once on first use, with thread-safe
// initialisation.
const Rules& rules() {
  static const Rules compiled;
  return compiled;
}

// Semicolons outside JSON strings and at brace depth zero become line breaks.
std::u16string split_semicolons(std::u16string_view line) {
  std::u16string out;
  out.reserve(line.size());
  bool in_string = false;
  bool escaped = false;
  long depth = 0;
  for (const char16_t c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == u'\\') {
        escaped = true;
      } else if (c == u'"') {
        in_string = false;
      }
      out += c;
      continue;
    }
    if (c == u'"') {
      in_string = true;
    } else if (c == u'{') {
      ++depth;
    } else if (c == u'}') {
      --depth;
    } else if (c == u';' && depth == 0) {
      out += u'\n';
      continue;
    }
    out += c;
  }
  return out;
}

std::u16string split_action_semicolons(std::u16string_view text) {
  const Rule& line = rules().action_line;
  std::u16string out;
  std::size_t position = 0;
  // Only group 2 of each action line is split; text between matches is copied unchanged. After an
  // empty match, one character is copied and the position advances, so the loop always moves
  // forward.
  while (position <= text.size()) {
    const js_text::Match found = line.match(text, position);
    if (!found.matched) break;
    const auto [start, end] = found.groups[0];
    out.append(text.substr(position, start - position));
    out.append(found.group(text, 1));
    out += split_semicolons(found.group(text, 2));
    position = end;
    if (start == end) {
      if (start < text.size()) out += text[start];
      position = start + 1;
    }
  }
  if (position < text.size()) out.append(text.substr(position));
  return out;
}

// Rank 1 gives the first mark and rank 6 the last; callers pass ranks 1 to 6.
std::u16string digit_text(std::uint32_t rank) {
  return std::u16string(1, static_cast<char16_t>(first_digit + rank - 1));
}

// Step 4 of the canonical form: the speech written inside or after the action lines without its own
// "SAY:" line. Returns the position n of the speech break, or npos when the text stays as it is.
std::size_t place_speech(std::u16string& text, std::size_t head) {
  // For "ACT:F:-\n②hello" no SAY: is found on the action line. The next content line starts with a
  // digit mark followed by plain words, so the text becomes "ACT:F:-\nSAY:②hello" and 7 is
  // returned.
  std::size_t line_start = head;
  std::size_t last_action_end = std::u16string::npos;
  while (true) {
    std::size_t line_end = text.find(u'\n', line_start);
    if (line_end == std::u16string::npos) line_end = text.size();
    last_action_end = line_end;
    for (std::size_t p = text.find(u"SAY:", line_start + 1); p != std::u16string::npos && p + 4 <= line_end;
         p = text.find(u"SAY:", p + 1)) {
      // A "SAY:" at the start of a line, or glued to the text before it, is not moved; an inline
      // one moves onto its own line with the blanks before it trimmed.
      if (!is_blank(text[p - 1])) continue;
      std::size_t s = p;
      while (s > line_start && is_blank(text[s - 1])) --s;
      text = text.substr(0, s) + u"\nSAY:" + text.substr(p + 4);
      return s;
    }
    if (line_end == text.size()) return std::u16string::npos;
    // The next line with something on it.
    std::size_t next = line_end + 1;
    std::size_t content = next;
    while (true) {
      std::size_t end = text.find(u'\n', next);
      if (end == std::u16string::npos) end = text.size();
      content = next;
      while (content < end && is_blank(text[content])) ++content;
      if (content < end) break;
      if (end == text.size()) return std::u16string::npos;
      next = end + 1;
    }
    const std::u16string_view rest = std::u16string_view(text).substr(content);
    if (rest.starts_with(u"ACT:")) {
      line_start = next;
      continue;
    }
    if (!is_digit_mark(rest[0])) return std::u16string::npos;
    std::size_t r = content + 1;
    std::size_t r_end = text.find(u'\n', r);
    if (r_end == std::u16string::npos) r_end = text.size();
    while (r < r_end && is_blank(text[r])) ++r;
    const std::u16string_view after = std::u16string_view(text).substr(r, r_end - r);
    const auto begins_marker = [&](std::u16string_view marker) {
      // A tail shorter than the marker that could still grow into it, such as "SA", counts as the
      // marker, so streamed text is not placed too early.
      return after.starts_with(marker) || (after.size() < marker.size() && marker.starts_with(after));
    };
    const bool letter_head = !after.empty() && reply_action_letters.find(after[0]) != std::u16string_view::npos &&
                             (after.size() == 1 || after[1] == u':' || after[1] == u'=');
    if (after.empty() || after[0] == u':' || begins_marker(u"ACT:") || begins_marker(u"SAY:") || letter_head) {
      return std::u16string::npos;
    }
    text = text.substr(0, last_action_end) + u"\nSAY:" + text.substr(content);
    return last_action_end;
  }
}

void trim_start(std::u16string& text) {
  std::size_t i = 0;
  while (i < text.size() && js_text::is_space(text[i])) ++i;
  text.erase(0, i);
}

// n is the position of "\nSAY:", so n + 5 is the end of that marker and nothing before it is ever
// cut. Trailing lines that read exactly "ACT:N:" or "ACT:N:-" are removed one at a time, with the
// whitespace before each. For example, "…\nSAY:hi\nACT:N:-\n" ends as "…\nSAY:hi".
void drop_trailing_none_lines(std::u16string& text, std::size_t n) {
  while (true) {
    std::size_t e = text.size();
    while (e > n + 5 && is_head_space(text[e - 1])) --e;
    if (e <= n + 5) return;
    const std::size_t last = e - 1;
    const std::size_t b = text.rfind(u'\n', last);
    if (b == std::u16string::npos || b <= n) return;
    std::size_t c = b + 1;
    while (c <= last && is_blank(text[c])) ++c;
    const std::u16string_view line = std::u16string_view(text).substr(c, last + 1 - c);
    if (line != u"ACT:N:" && line != u"ACT:N:-") return;
    text.resize(b);
    while (text.size() > n + 5 && is_head_space(text.back())) text.pop_back();
  }
}

}  // namespace

std::optional<ReplyVoice> voice_for_digit(char16_t digit) {
  switch (digit) {
    case u'\u2460':
      return ReplyVoice{u"neutral", std::nullopt, std::nullopt};
    case u'\u2461':
      return ReplyVoice{u"annoyed", std::nullopt, std::nullopt};
    case u'\u2462':
      return ReplyVoice{u"angry", std::nullopt, std::nullopt};
    case u'\u2463':
      return ReplyVoice{u"happy", std::nullopt, std::nullopt};
    case u'\u2464':
      return ReplyVoice{u"playful", std::nullopt, std::nullopt};
    case u'\u2465':
      return ReplyVoice{u"quiet", u"neutral", 0.0};
    default:
      return std::nullopt;
  }
}

const std::array<std::u16string_view, 38>& reply_action_names() {
  static const std::array<std::u16string_view, 38> names = {
      u"none",        u"wait_clear", u"stop",   u"follow",  u"stay",      u"sit",     u"come",    u"go",
      u"fetch",       u"pick_up",    u"give",   u"drop",    u"loot",      u"eat",     u"use",     u"sniff",
      u"investigate", u"observe",    u"point",  u"mark",    u"lead",      u"attack",  u"chase",   u"guard",
      u"cover",       u"warn",       u"sneak",  u"unsneak", u"bark",      u"emote",   u"comment", u"teleport",
      u"spawn",       u"despawn",    u"praise", u"scold",   u"animation", u"sit_wait"};
  return names;
}

// The letter's position in reply_action_letters indexes the names; a letter not in that list gives
// an empty view.
std::u16string_view reply_action_name(char16_t letter) {
  const std::size_t at = reply_action_letters.find(letter);
  return at == std::u16string_view::npos ? std::u16string_view() : reply_action_names()[at];
}

// Text with k newlines gives k + 1 entries, so empty text gives one empty line and a trailing
// newline gives an empty last line.
std::vector<std::u16string_view> split_lines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Semicolons split first so that each action stands on its own line. The spacing variants then
// collapse to "ACT:", bare letters gain the "ACT:" prefix, and an inline "ACT:" last moves to a
// new line.
std::u16string normalize_act_lines(std::u16string_view input) {
  const Rules& r = rules();
  std::u16string text(input);
  if (text.find(u';') != std::u16string::npos) text = split_action_semicolons(text);
  text = js_text::replace_all(text, r.act_spacing, u"$1ACT:");
  text = js_text::replace_all(text, r.letter_spacing, u"$1ACT:$2:");
  text = js_text::replace_all(text, r.double_colon, u"$1ACT:");
  text = js_text::replace_all(text, r.bare_none, u"$1ACT:N:-");
  text = js_text::replace_all(text, r.bare_letter, u"$1ACT:$2");
  text = js_text::replace_all(text, r.inline_act, u"$1\n$2");
  return text;
}

std::u16string GameReply::canonical_text() const {
  std::u16string text = text_;
  // Unless a voice was preset, a complete leading mood word of level 1 to 6 is replaced by its
  // digit mark; level 4 becomes the fourth mark.
  if (!voice_preset_) {
    const HeadWord mood = parse_mood_word(text, false);
    if (mood.level >= 1 && mood.level <= 6 && !mood.need_more) {
      text = digit_text(mood.level) + text.substr(std::min(mood.consumed, text.size()));
    }
  }
  std::size_t head = 0;
  while (head < text.size() && is_head_space(text[head])) ++head;
  if (head < text.size() && is_digit_mark(text[head])) ++head;
  while (head < text.size() && is_head_space(text[head])) ++head;
  // The speech break is placed, and trailing no-action lines dropped, only when the text after any
  // digit mark begins with an action.
  if (std::u16string_view(text).substr(head).starts_with(u"ACT:")) {
    std::size_t n = text.find(u"\nSAY:");
    if (n == std::u16string::npos) n = place_speech(text, head);
    if (n != std::u16string::npos) drop_trailing_none_lines(text, n);
  }
  text = normalize_act_lines(text);
  // An opening bare "N:" line becomes "ACT:N:-", and the whitespace and digit mark before it are
  // kept.
  return js_text::replace_first(text, rules().opening_none, u"$1ACT:N:-");
}

const std::u16string& GameReply::cached_text() const {
  if (!canonical_valid_) {
    canonical_ = canonical_text();
    canonical_valid_ = true;
  }
  return canonical_;
}

bool GameReply::has_say() const {
  const std::u16string& c = cached_text();
  // True only when the canonical text opens with an action, after optional space and a digit mark,
  // and also has a SAY line.
  return rules().act_head.test(c) && c.find(u"\nSAY:") != std::u16string::npos;
}

void GameReply::set_text(std::u16string text) {
  text_ = std::move(text);
  canonical_valid_ = false;
}

void GameReply::set_spoken(std::u16string spoken) { spoken_ = std::move(spoken); }

void GameReply::preset_voice(std::optional<ReplyVoice> voice) {
  voice_preset_ = voice.has_value();
  voice_ = std::move(voice);
  canonical_valid_ = false;
}

void GameReply::append(std::u16string_view chunk) {
  text_.append(chunk);
  canonical_valid_ = false;
}

std::u16string GameReply::feed(std::u16string_view chunk, bool final) {
  const Rules& r = rules();
  append(chunk);
  // While streaming, a reply that so far is only a mark and a partial "N:" yields nothing yet.
  if (!final && r.none_prefix.test(text_)) return {};

  const std::u16string& c = cached_text();
  std::u16string s;
  if (has_say()) {
    // The canonical text's leading digit mark is put back in front of the speech so the voice can
    // still be read from it.
    if (const js_text::Match digit = r.leading_digit.exec(c, 0); digit.matched) s.append(digit.group(c, 1));
    s.append(std::u16string_view(c).substr(c.find(u"\nSAY:") + 5));
  } else {
    s = c;
  }
  s = std::u16string(reply_rules::trim_head(s, final));

  // A digit mark sets the voice, and a style word that follows it is consumed. An incomplete style
  // word waits for more text.
  if (const js_text::Match digit = r.leading_digit.exec(s, 0); digit.matched) {
    voice_ = voice_for_digit(s[digit.groups[1].first]);
    s = std::u16string(reply_rules::trim_head(std::u16string_view(s).substr(digit.groups[0].second), final));
    const HeadWord style = parse_style_word(s, final);
    if (style.need_more) return {};
    s.erase(0, std::min(style.consumed, s.size()));
  } else if (!voice_preset_) {
    const HeadWord mood = parse_mood_word(s, final);
    if (mood.need_more) return {};
    if (mood.level >= 1 && mood.level <= 6) {
      voice_ = voice_for_digit(static_cast<char16_t>(first_digit + mood.level - 1));
      s.erase(0, std::min(mood.consumed, s.size()));
    }
  }
  if (!final && reply_rules::head_pending(s)) return {};

  const std::vector<std::u16string_view> lines = split_lines(s);
  std::u16string rebuilt;
  // A junk line is skipped, but its separator is already written. While streaming, a last line
  // whose head is still pending is held back.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) rebuilt += u'\n';
    const std::u16string_view line = lines[i];
    if (r.junk_line.test(line)) continue;
    const bool last = i + 1 == lines.size();
    if (!last || final) {
      rebuilt.append(reply_rules::trim_head(line, true));
    } else if (!reply_rules::head_pending(line)) {
      rebuilt.append(reply_rules::trim_head(line, false));
    }
  }
  s = std::move(rebuilt);

  bool action_found = false;
  // Everything from the first action token on is cut, and finding one counts as finished, just as
  // a final chunk does.
  if (const js_text::Match token = r.action_token.exec(s, 0); token.matched) {
    s.resize(token.groups[0].first);
    action_found = true;
  }
  // While streaming, a trailing token that may grow into an action, such as "AC", is held back.
  if (!final) s = js_text::replace_first(s, r.growing_token, u"$1");
  const bool finished = final || action_found;
  s = restore_starred_profanity(s, finished);
  s = reply_rules::strip_spans(s);
  s = js_text::replace_first(s, r.label_line, u"");
  std::erase_if(s, is_digit_mark);
  trim_start(s);
  s = js_text::replace_all(s, r.colon_line, u"$1");
  trim_start(s);
  s = strip_leaked_phrases(s, finished);

  std::u16string fresh;
  // Only the suffix beyond what was returned before is new. With spoken_ "Hel" and s "Hello", the
  // result is "lo"; a shorter s returns nothing and still replaces spoken_.
  if (s.size() > spoken_.size()) fresh = s.substr(spoken_.size());
  spoken_ = std::move(s);
  return fresh;
}

}  // namespace pimlet::game
