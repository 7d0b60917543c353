#include "conversation/reply_stream.h"

#include <algorithm>

#include "conversation/reply_head.h"
#include "conversation/reply_rules.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

bool circled_number(char16_t unit) { return unit >= 0x2460 && unit <= 0x2473; }

// The end of the body that a trailing run of stars cannot yet be judged by: "*" may open a span that
// the next word turns into a stage direction, or end a starred word.
std::size_t before_trailing_stars(std::u16string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == u'*') --end;
  return end;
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

std::u16string ReplyStream::feed_unguarded(bool final) {
  if (!head_parsed && !parse_head(final)) return {};

  std::u16string_view body = buffer;
  const js_text::Match section_start = reply_rules::find(15, body, 0);
  const bool finished = final || section_start.matched;
  if (section_start.matched) {
    body = body.substr(0, section_start.groups[0].first);
    if (final && !section) split_lines(section_start.groups[0].first);
  } else if (!final) {
    const std::size_t line_feed = body.rfind(u'\n');
    const std::size_t line_start = line_feed == std::u16string_view::npos ? 0 : line_feed + 1;
    if (reply_rules::find(19, body.substr(line_start), 0).matched) {
      body = body.substr(0, line_feed == std::u16string_view::npos ? 0 : line_feed);
    }
  }
  if (!finished) body = body.substr(0, before_trailing_stars(body));

  std::u16string text = strip_action_tags(body, finished);
  text = restore_starred_profanity(text, finished);
  text = reply_rules::strip_spans(text);
  text.erase(std::remove_if(text.begin(), text.end(), circled_number), text.end());
  text = strip_leaked_phrases(text, finished);
  // While the body may still grow, its tail of white space and dots waits: a line break may turn out to
  // close the speech before the action section, and dots and blanks go with a later "(interrupted)".
  if (!finished) {
    std::size_t visible = text.size();
    while (visible > 0 && (js_text::is_space(text[visible - 1]) || text[visible - 1] == u'.')) --visible;
    text.resize(visible);
  }
  display = std::move(text);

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
