/*
 * Builds the Gemma turn-framed prompt texts from a fixed separator table, and answers small
 * questions about prompt and reply text by way of native rule 13. The framing functions only
 * concatenate: frame_prompt puts a user turn and a model opener after a prefix, frame_turn appends
 * a whole finished turn, close_model_turn ends a model turn after its reply, and wrap_framed_text
 * and framed_base make the system opening. The text tests walk the text one UTF-8 character at a
 * time. A character counts as white space when rule 13 strips it when it stands alone.
 */
#include "brain/session/prompt_framing.h"

#include "text/native_rules.h"

namespace pimlet {
namespace {

// End of the UTF-8 character that starts at position.
std::size_t character_end(std::string_view text, std::size_t position) {
  // Skips continuation bytes after the lead byte. A position on a stray continuation byte still
  // moves forward by at least one, so loops that call this always end.
  std::size_t end = position + 1;
  while (end < text.size() && is_utf8_continuation(text[end])) ++end;
  return end;
}

// Rule 13 removes a lone character only when it is white space at an end of the text.
bool survives_rule_13(std::string_view character) { return !strip_native_rule_13(character).empty(); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Matches "ACT:", a bare ':', or one ASCII letter followed by ':' or '='. So "x=" and "q:"
// qualify, but "ab:" does not, because its second byte must be ':' or '='.
bool starts_marker(std::string_view rest) {
  if (rest.starts_with("ACT:") || rest.starts_with(':')) return true;
  return rest.size() >= 2 && is_ascii_letter(rest[0]) && (rest[1] == ':' || rest[1] == '=');
}

}  // namespace

const PromptSeparators& prompt_separators() {
  // Gemma 4 turn markers. The alternative model opener closes an empty thought channel, so a model
  // whose template can think answers at once.
  static const PromptSeparators separators{
      .user_open = "<|turn>user\n",
      .turn_close = "<turn|>\n",
      .model_open = "<|turn>model\n",
      .model_open_alt = "<|turn>model\n<|channel>thought\n<channel|>",
      .words_marker = "HUMAN\n",
      .extra_joiner = "\n\n",
      .action_open = "ACT:",
      .system_open = "<bos><|turn>system\n",
  };
  return separators;
}

std::string wrap_framed_text(std::string_view text) {
  const PromptSeparators& s = prompt_separators();
  // Only the body is stripped; the separators keep their trailing line breaks.
  const std::string body = strip_native_rule_13(text);
  std::string framed;
  framed.reserve(s.system_open.size() + body.size() + s.turn_close.size());
  framed.append(s.system_open).append(body).append(s.turn_close);
  return framed;
}

std::string framed_base(std::string_view base_text) {
  // Already framed text comes back unchanged, so applying framed_base twice gives the same text.
  if (base_text.starts_with(framed_system_start)) return std::string(base_text);
  return wrap_framed_text(base_text);
}

std::string frame_turn(std::string_view prefix, const HistoryTurn& turn) {
  const PromptSeparators& s = prompt_separators();
  std::string text;
  text.reserve(prefix.size() + s.user_open.size() + turn.user.size() + 2 * s.turn_close.size() + s.model_open.size() +
               turn.reply.size());
  text.append(prefix).append(s.user_open).append(turn.user).append(s.turn_close);
  text.append(s.model_open).append(turn.reply).append(s.turn_close);
  return text;
}

std::string close_model_turn(std::string_view prompt, std::string_view reply) {
  const PromptSeparators& s = prompt_separators();
  std::string text;
  text.reserve(prompt.size() + reply.size() + s.turn_close.size());
  text.append(prompt).append(reply).append(s.turn_close);
  return text;
}

std::string frame_prompt(std::string_view prefix, std::string_view body, bool action, bool alt) {
  const PromptSeparators& s = prompt_separators();
  const std::string& opener = alt ? s.model_open_alt : s.model_open;
  std::string text;
  text.reserve(prefix.size() + s.user_open.size() + body.size() + s.turn_close.size() + opener.size() +
               (action ? s.action_open.size() : 0));
  text.append(prefix).append(s.user_open).append(body).append(s.turn_close).append(opener);
  if (action) text.append(s.action_open);
  return text;
}

bool is_blank(std::string_view text) { return strip_native_rule_13(text).empty(); }

std::string trim_tail(std::string_view text) {
  while (!text.empty()) {
    // Steps back over continuation bytes to the lead byte of the last character, so a multi-byte
    // space is tested whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_utf8_continuation(text[start])) --start;
    // The first character from the end that survives stops the loop, so an all-white text becomes
    // empty.
    if (survives_rule_13(text.substr(start))) break;
    text.remove_suffix(text.size() - start);
  }
  return std::string(text);
}

// A word is a run of characters that survive rule 13 on their own, so "go on now" has three runs.
// The byte limit is checked first, so a long text is never walked.
bool is_short_prefix(std::string_view text) {
  if (text.size() > 64) return false;
  std::size_t words = 0;
  bool previous_survived = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = character_end(text, i);
    const bool survived = survives_rule_13(text.substr(i, end - i));
    if (survived && !previous_survived) ++words;
    previous_survived = survived;
    i = end;
  }
  return words < 11;
}

bool has_action_marker(std::string_view reply) {
  if (starts_marker(reply)) return true;
  for (std::size_t i = 0; i < reply.size();) {
    const std::size_t end = character_end(reply, i);
    // A marker counts only at the start of the reply or right after a character that rule 13
    // removes. So "ok\nACT:W" matches, but "xACT:" does not.
    if (!survives_rule_13(reply.substr(i, end - i)) && starts_marker(reply.substr(end))) return true;
    i = end;
  }
  return false;
}

}  // namespace pimlet
