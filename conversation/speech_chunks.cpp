/*
 * Splits a growing reply text into chunks that can be spoken. The preferred cut is a sentence end,
 * then a clause mark after enough words, then, for the first chunk only, an early break after a
 * few words, and finally the last space in a full window. next_speech_chunk takes one step and
 * returns nothing when the text should wait for more. split_speech_chunks loops it, drops chunks
 * with nothing speakable, and on final flushes what remains, trimmed. Every chunk and rest is a
 * view into the caller's text, so that text must outlive them.
 */
#include "conversation/speech_chunks.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "text/js_string.h"

namespace pimlet {

namespace {

// Only ASCII is checked, so accented letters and other scripts never make a chunk speakable on
// their own.
bool ascii_letter(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z'); }

bool ascii_letter_or_digit(char16_t unit) { return ascii_letter(unit) || (unit >= u'0' && unit <= u'9'); }

// A chunk with nothing the voice can say ("…", a lone "?", words in other scripts) is not spoken. Digits
// count as speakable: whether "3.50?" ends up in a chunk of its own depends on where the stream split, and
// a number must not be lost for that.
bool speakable(std::u16string_view text) { return std::any_of(text.begin(), text.end(), ascii_letter_or_digit); }

bool sentence_end(char16_t unit) { return unit == u'.' || unit == u'!' || unit == u'?' || unit == u'\u2026'; }

// Closing quotes and brackets that follow a mark are kept with the chunk that the mark ends.
bool closer(char16_t unit) {
  switch (unit) {
    case u'"':
    case u'\'':
    case u')':
    case u']':
    case u'}':
    case u'\u00bb':
    case u'\u2019':
    case u'\u201d':
      return true;
    default:
      return false;
  }
}

bool clause_mark(char16_t unit) {
  return unit == u',' || unit == u':' || unit == u';' || unit == u'\u2013' || unit == u'\u2014';
}

// Short words after which a sentence rarely pauses: an early break moves past them.
constexpr std::array<std::u16string_view, 51> extension_words = {
    u"a",    u"an",   u"the",  u"and",  u"or",   u"but",   u"nor", u"of",   u"to",   u"in",   u"on",    u"at",    u"by",
    u"for",  u"from", u"with", u"into", u"onto", u"upon",  u"as",  u"than", u"that", u"this", u"these", u"those", u"my",
    u"your", u"his",  u"her",  u"its",  u"our",  u"their", u"i",   u"me",   u"we",   u"us",   u"he",    u"she",   u"it",
    u"they", u"them", u"is",   u"are",  u"was",  u"were",  u"be",  u"am",   u"so",   u"if",   u"no",    u"not"};

// Folds only ASCII capitals, by adding 32, so "The" matches "the". A word that carries
// punctuation, such as "the,", never matches.
bool extension_word(std::u16string_view word) {
  for (std::u16string_view candidate : extension_words) {
    if (candidate.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      char16_t unit = word[i];
      if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
      same = unit == candidate[i];
    }
    if (same) return true;
  }
  return false;
}

// Returns the index of the first non-space at or after at, or the text size if there is none.
std::size_t skip_space(std::u16string_view text, std::size_t at) {
  while (at < text.size() && js_text::is_space(text[at])) ++at;
  return at;
}

// Only the chunk is trimmed; the rest starts exactly at rest, which callers place past any spaces.
SpeechChunk cut(std::u16string_view text, std::size_t end, std::size_t rest, bool early = false) {
  return {js_text::trim_view(text.substr(0, end)), text.substr(rest), early};
}

}  // namespace

std::optional<SpeechChunk> next_speech_chunk(std::u16string_view text, bool first, bool final,
                                             const SpeechChunkLimits& limits) {
  // Empty text always waits, even when final is set.
  if (text.empty()) return std::nullopt;
  // Final flush: the whole text, trimmed, is the chunk, or an empty view if nothing in it is
  // speakable; the rest is always empty.
  if (final) {
    const std::u16string_view chunk = js_text::trim_view(text);
    return SpeechChunk{speakable(chunk) ? chunk : std::u16string_view(), text.substr(text.size()), false};
  }
  const std::size_t length = text.size();
  // The search looks only at the first max_units units, or at the whole text when it is shorter.
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_units, length));
  // A mark that reaches the window counts only when the window is full: at the end of the text received
  // so far the next unit is still unknown ("3." may become "3.50").
  const bool window_full = window < length;

  // Sentence rule: a run of end marks and then closers must be followed by a space inside the
  // window. "Hi!) Yes" cuts "Hi!)" and leaves "Yes". In "3.50" no space follows, so the scan
  // resumes after the run.
  for (std::size_t i = 0; i < window; ++i) {
    if (!sentence_end(text[i])) continue;
    std::size_t at = i + 1;
    while (at < window && sentence_end(text[at])) ++at;
    while (at < window && closer(text[at])) ++at;
    if (at == window) {
      if (window_full) return cut(text, window, window);
      break;
    }
    if (js_text::is_space(text[at])) return cut(text, at, skip_space(text, at));
    i = at - 1;
  }

  // Clause rule: words are counted up to the mark. With clause_words 4, "one two three four, five"
  // cuts "one two three four," because four words have been seen at the comma.
  std::uint64_t words = 0;
  for (std::size_t i = 0; i < window; ++i) {
    if (!js_text::is_space(text[i]) && (i == 0 || js_text::is_space(text[i - 1]))) ++words;
    if (!clause_mark(text[i])) continue;
    std::size_t at = i + 1;
    while (at < window && closer(text[at])) ++at;
    const bool counts = at == window ? window_full : js_text::is_space(text[at]);
    if (counts && words >= limits.clause_words) return cut(text, at, skip_space(text, at));
  }

  if (first) {
    std::uint64_t wanted = limits.early_words;
    int extensions = 0;
    std::uint64_t count = 0;
    std::size_t i = skip_space(text.substr(0, window), 0);
    while (i < window) {
      std::size_t end = i;
      while (end < window && !js_text::is_space(text[end])) ++end;
      if (end == window) break;  // the word may still be growing
      ++count;
      if (count == wanted) {
        if (extensions < 3 && extension_word(text.substr(i, end - i))) {
          ++wanted;
          ++extensions;
        } else {
          const std::size_t rest = skip_space(text, end);
          const SpeechChunk chunk = cut(text, end, rest);
          const bool early = !chunk.chunk.empty() && ascii_letter_or_digit(chunk.chunk.back());
          return SpeechChunk{chunk.chunk, chunk.rest, early};
        }
      }
      i = skip_space(text.substr(0, window), end);
    }
  }

  // Fallback for text longer than the window: cut at the last space inside it, but only at index
  // 21 or later; otherwise the text keeps waiting.
  if (length > limits.max_units) {
    const std::size_t space = text.substr(0, window).rfind(u' ');
    if (space != std::u16string_view::npos && space >= 21) return cut(text, space, space + 1);
  }
  return std::nullopt;
}

SpeechSplit split_speech_chunks(std::u16string_view text, bool final, bool first, const SpeechChunkLimits& limits) {
  // Every limit must be at least 1.
  if (limits.max_units == 0 || limits.early_words == 0 || limits.clause_words == 0) {
    throw std::invalid_argument("speech chunk limits must be positive");
  }
  SpeechSplit split;
  std::u16string_view rest = text;
  bool kept_any = false;
  // The loop never passes final, so every chunk here comes from a boundary rule. Unspeakable
  // chunks are skipped without using up first. The early flag comes from the first chunk that is
  // kept.
  while (std::optional<SpeechChunk> step = next_speech_chunk(rest, first, false, limits)) {
    rest = step->rest;
    if (!speakable(step->chunk)) continue;
    split.chunks.push_back(step->chunk);
    if (!kept_any) split.early = step->early;
    kept_any = true;
    first = false;
  }
  if (final) {
    // The final flush runs with first false, and the rest is emptied whether or not the flush kept
    // anything.
    if (std::optional<SpeechChunk> last = next_speech_chunk(rest, false, true, limits); last && !last->chunk.empty()) {
      split.chunks.push_back(last->chunk);
    }
    rest = rest.substr(rest.size());
  }
  split.rest = rest;
  return split;
}

}  // namespace pimlet
