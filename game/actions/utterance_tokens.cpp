/*
 * Normalizes the player's words and splits them into word tokens; utterance_tokens works on the
 * result of normalize_utterance.
 */
#include "game/actions/utterance_tokens.h"

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {

std::u16string normalize_utterance(std::u16string_view text) {
  static const js_text::Rule trailing_punctuation = js_text::Rule::from_js(u"[.!?]+$", false);
  static const js_text::Rule whitespace_run = js_text::Rule::from_js(u"\\s+", false);
  std::u16string normal = js_text::lower(js_text::trim_view(text));
  normal = js_text::replace_all(normal, trailing_punctuation, u"");
  // For example, "  Fetch THE  ball!! " becomes "fetch the ball".
  normal = js_text::replace_all(normal, whitespace_run, u" ");
  return js_text::trim(normal);
}

std::vector<std::u16string> utterance_tokens(std::u16string_view text) {
  static const js_text::Rule article_words = js_text::Rule::from_js(u"\\b(?:the|a|an|that|this)\\b", false);
  static const js_text::Rule token_word = js_text::Rule::from_js(u"[a-z0-9]+", false);
  // Removing the articles leaves extra spaces, which the token scan skips. "Sniff the old chest."
  // gives "sniff", "old" and "chest".
  const std::u16string stripped = js_text::replace_all(normalize_utterance(text), article_words, u"");
  std::vector<std::u16string> tokens;
  std::size_t start = 0;
  while (start < stripped.size()) {
    const js_text::Match match = token_word.match(stripped, start);
    if (!match.matched) break;
    // Any character outside a-z and 0-9 ends a token, so "let's" gives "let" and "s".
    tokens.push_back(stripped.substr(match.groups[0].first, match.groups[0].second - match.groups[0].first));
    start = match.groups[0].second;
  }
  return tokens;
}

}  // namespace pimlet::game
