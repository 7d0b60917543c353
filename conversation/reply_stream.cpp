#include "conversation/reply_stream.h"

#include <algorithm>

#include "conversation/reply_head.h"
#include "conversation/reply_rules.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

bool circled_number(char16_t unit) { return unit >= 0x2460 && unit <= 0x2473; }

bool ascii_alnum(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9');
}

// The end of the body that a trailing run of stars cannot yet be judged by: "*" may open a span that
// the next word turns into a stage direction, or end a starred word.
std::size_t before_trailing_stars(std::u16string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == u'*') --end;
  return end;
}

// Where an asterisk span that the text ends inside begins (the text's length when none does): a closing
// star would keep an emphasised word and drop a stage direction, and the end of the line decides what
// an unclosed one keeps.
std::size_t before_open_span(std::u16string_view text) {
  const std::size_t line_feed = text.rfind(u'\n');
  js_text::Match match = reply_rules::find(9, text, line_feed == std::u16string_view::npos ? 0 : line_feed + 1);
  while (match.matched) {
    const auto [start, end] = match.groups[0];
    if (end == text.size()) {
      const auto [close_start, close_end] = match.groups[3];
      return close_start != js_text::Match::unset && close_end > close_start ? text.size() : start;
    }
    match = reply_rules::find(9, text, end);
  }
  return text.size();
}

// Whether the last line may still become the start of the action section. Rule 19 decides; it is given
// only as much of the line as can matter (the blanks, a word of capitals, the blanks and one more unit),
// so a long last line costs no more than a short one.
bool held_last_line(std::u16string_view line) {
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < line.size() && (line[at] == u' ' || line[at] == u'\t')) ++at;
  };
  skip_blanks();
  for (int letters = 0; letters < 4 && at < line.size() && line[at] >= u'A' && line[at] <= u'Z'; ++letters) ++at;
  skip_blanks();
  return reply_rules::find(19, line.substr(0, std::min(line.size(), at + 1)), 0).matched;
}

struct Cleaned {
  std::u16string text;
  bool span_open = false;   // the text ends inside an asterisk span
  bool human_turn = false;  // the model went on to write the human's turn
};

// While streaming, trailing stars and a span the text ends inside are held back. They are judged after
// held tags are cut off and starred words restored, whose stars are not spans.
Cleaned clean_body(std::u16string_view body, bool finished) {
  Cleaned cleaned;
  std::u16string text = strip_action_tags(body, finished);
  text = restore_starred_profanity(text, finished);
  if (!finished) text.resize(before_trailing_stars(text));
  const std::size_t open = before_open_span(text);
  cleaned.span_open = open != text.size();
  if (!finished) text.resize(open);
  text = reply_rules::strip_spans(text);
  text.erase(std::remove_if(text.begin(), text.end(), circled_number), text.end());
  cleaned.text = strip_leaked_phrases(text, finished, cleaned.human_turn);
  return cleaned;
}

// A place the body may be settled at: a line feed, or a blank after a letter or digit. No span, tag or
// phrase reaches over a line feed; over such a blank only one that is still open before it can.
bool settle_point(std::u16string_view body, std::size_t at) {
  return at > 0 && (body[at] == u'\n' || (body[at] == u' ' && ascii_alnum(body[at - 1])));
}

// Whether a tag, token or phrase may still run on past the end of `text`. A tag's blanks are its own,
// also before a line feed; a token or phrase ends at a line feed.
bool open_at_end(std::u16string_view text, bool blank) {
  if (action_tag_open(text)) return true;
  return blank && (leaked_phrase_open(text) || reply_rules::find(8, text, 0).matched);
}

}  // namespace

std::u16string ReplyStream::feed(bool final) {
  try {
    return feed_unguarded(final);
  } catch (...) {
    closed = 1;
    section.reset();
    wants.clear();
    throw;
  }
}

bool ReplyStream::parse_head(bool final) {
  const std::u16string_view head = reply_rules::trim_head(buffer, final);
  std::u16string_view body;
  std::uint32_t head_level = 0;
  const js_text::Match token = reply_rules::find(14, head, 0);
  if (token.matched) {
    const std::u16string_view digit = token.group(head, 1);
    if (digit.size() == 1 && digit[0] >= 0x2460 && digit[0] <= 0x2465) head_level = digit[0] - 0x245F;
    const std::u16string_view after = reply_rules::trim_head(head.substr(token.groups[0].second), final);
    const HeadWord style = parse_style_word(after, final);
    if (style.need_more) return false;
    body = after.substr(style.consumed);
  } else {
    const HeadWord mood = parse_mood_word(head, final);
    if (mood.need_more) return false;
    head_level = mood.level;
    body = head.substr(mood.consumed);
  }
  if (!final && reply_rules::head_pending(body)) return false;
  if (js_text::trim_view(body).empty()) return false;
  level = head_level;
  buffer.assign(body);
  head_parsed = 1;
  return true;
}

void ReplyStream::scan_lines() {
  const std::u16string_view body = buffer;
  // The action section starts at the beginning of a line, so each line is tested once it is complete,
  // and the last one while it may still become the start.
  const auto test_line = [&](std::size_t start, std::size_t end) {
    const std::size_t from = start == 0 ? 0 : start - 1;  // with its line feed
    const js_text::Match match = reply_rules::find(15, body.substr(from, end - from), 0);
    if (!match.matched) return;
    section_found_ = true;
    section_at_ = from + match.groups[0].first;
  };
  for (std::size_t at = lines_scanned_; at < body.size() && !section_found_; ++at) {
    if (body[at] != u'\n') continue;
    test_line(line_start_, at);
    if (!section_found_) line_start_ = at + 1;
  }
  lines_scanned_ = body.size();
  if (!section_found_ && held_last_line(body.substr(line_start_))) test_line(line_start_, body.size());
}

void ReplyStream::settle(std::size_t end) {
  if (human_turn_) return;
  const std::u16string_view body = buffer;
  const std::size_t from = std::max(settled_ + 1, settle_scanned_);
  settle_scanned_ = std::max(settle_scanned_, end);
  std::size_t point = 0;
  for (std::size_t at = end; at > from;) {
    if (settle_point(body, --at)) {
      point = at;
      break;
    }
  }
  if (point == 0) return;
  const std::u16string_view chunk = body.substr(settled_, point - settled_);
  const bool blank = body[point] == u' ';
  if (open_at_end(chunk, blank)) return;
  Cleaned cleaned = clean_body(chunk, true);
  // Everything after the human's turn is cut off, so nothing after its start may be settled.
  if (cleaned.human_turn) {
    human_turn_ = true;
    return;
  }
  if (blank && cleaned.span_open) return;
  display.resize(settled_display_);
  display += cleaned.text;
  settled_display_ = display.size();
  settled_ = point;
}

std::u16string ReplyStream::feed_unguarded(bool final) {
  if (!head_parsed && !parse_head(final)) return {};

  if (!body_done_) {
    scan_lines();
    std::size_t end = buffer.size();
    bool finished = final;
    if (section_found_) {
      end = section_at_;
      finished = true;
      body_done_ = true;
    } else if (!final && held_last_line(std::u16string_view(buffer).substr(line_start_))) {
      end = line_start_ == 0 ? 0 : line_start_ - 1;
    }
    if (!finished) settle(end);
    std::u16string_view rest = std::u16string_view(buffer).substr(settled_, std::max(end, settled_) - settled_);
    if (!finished) rest = rest.substr(0, before_trailing_stars(rest));
    std::u16string text = clean_body(rest, finished).text;
    // While the body may still grow, its tail of white space and dots waits: a line break may turn out to
    // close the speech before the action section, and dots and blanks go with a later "(interrupted)".
    if (!finished) {
      std::size_t visible = text.size();
      while (visible > 0 && (js_text::is_space(text[visible - 1]) || text[visible - 1] == u'.')) --visible;
      text.resize(visible);
    }
    display.resize(settled_display_);
    display += text;
  }
  if (final && section_found_ && !section) split_lines(section_at_);

  if (display.size() <= emitted) return {};
  std::u16string fresh = display.substr(emitted);
  emitted = display.size();
  return fresh;
}

void ReplyStream::reset() {
  const std::size_t limit = input_limit;
  *this = ReplyStream{};
  input_limit = limit;
}

std::u16string ReplyStream::display_trimmed() const { return js_text::trim(display); }

void ReplyStream::split_lines(std::size_t offset) {
  const std::u16string_view text = js_text::trim_view(std::u16string_view(buffer).substr(offset));
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(u'\n', start), text.size());
    const std::u16string_view line = js_text::trim_view(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && reply_rules::find(16, lines.back(), 0).matched) lines.pop_back();
  if (lines.empty()) {
    actions_invalid = 1;
    return;
  }

  std::vector<ReplyAction> actions;
  std::size_t action_lines = 0;
  bool action_failed = false;
  std::size_t want_lines = 0;
  bool want_valid = false;
  ReplyWant want;
  for (std::u16string_view line : lines) {
    if (is_want_line(line)) {
      ++want_lines;
      if (want_lines > 1) continue;
      const js_text::Match match = reply_rules::find(18, line, 0);
      if (!match.matched) continue;
      want = {std::u16string(match.group(line, 1)), std::u16string(match.group(line, 2)),
              std::u16string(match.group(line, 3))};
      want_valid = check_action_letter(want);
      continue;
    }
    ++action_lines;
    std::optional<ReplyAction> action = parse_action_line(line);
    if (!action) {
      action_failed = true;
    } else if (actions.size() < 3) {
      actions.push_back(std::move(*action));
    }
  }
  if (action_lines < 1 || action_lines > 3 || action_failed) {
    actions_invalid = 1;
    return;
  }
  if (want_lines <= 1 && want_valid) {
    wants.push_back(std::move(want));
  } else if (want_lines > 0) {
    wants_invalid = 1;
  }
  std::u16string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back(u'\n');
    joined.append(lines[i]);
  }
  section = ActionSection{std::move(actions), std::move(joined), offset};
}

}  // namespace pimlet
