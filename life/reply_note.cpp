/*
 * Builds the guidance for a jar reply by appending catalogue texts in a fixed order, chosen by the
 * ReplyPrompt flags and event kinds. The result is a ReplyNote carrying the memory context,
 * whether the exchange persists, and its token limit. Catalogue texts come by index from
 * catalog_wtext. Two rules, each built once on first use, choose between pairs of variants.
 */
#include "life/reply_note.h"

#include <algorithm>

#include "life/emotion_words.h"
#include "text/js_rule.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {

namespace {

std::u16string_view catalogue(std::size_t index) { return catalog_wtext(index); }

const js_text::Rule& kidnap_rule() {
  static const js_text::Rule rule(u"kidnap", true, false);
  return rule;
}

// A plain yes to the companion's question, at most followed by full stops, exclamation marks and blanks.
const js_text::Rule& plain_yes_rule() {
  static const js_text::Rule rule(
      u"^(?:yes|yeah|yep|sure|ok(?:ay)?|fine|alright|all right|go on|please do|tell me|let['\\x{2019}]?s hear it|"
      u"sounds good)[.!\\t\\n\\x0b\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
      u"\\x{3000}\\x{feff}]*\\z",
      true, false);
  return rule;
}

// An absent, negative or out-of-range angle, or an empty row, falls back to row 0. Angle 14, for
// example, gives row 0.
std::u16string_view greeting_style(const std::optional<int>& angle) {
  const auto& styles = greeting_styles();
  if (angle && *angle >= 0 && *angle < static_cast<int>(styles.size()) && !styles[*angle].empty()) {
    return styles[*angle];
  }
  return styles[0];
}

}  // namespace

bool ReplyPrompt::has_event(std::u16string_view kind) const {
  return std::find(event_kinds.begin(), event_kinds.end(), kind) != event_kinds.end();
}

// Rows 0 and 5 are written here; the other rows come from catalogue entries 93 to 104 and are read
// once, on the first call.
const std::array<std::u16string, 14>& greeting_styles() {
  static const std::array<std::u16string, 14> styles{
      u"Enjoy their return with understated warmth.",
      std::u16string(catalogue(93)),
      std::u16string(catalogue(94)),
      std::u16string(catalogue(95)),
      std::u16string(catalogue(96)),
      u"Welcome your accomplice back with mischievous enthusiasm.",
      std::u16string(catalogue(97)),
      std::u16string(catalogue(98)),
      std::u16string(catalogue(99)),
      std::u16string(catalogue(100)),
      std::u16string(catalogue(101)),
      std::u16string(catalogue(102)),
      std::u16string(catalogue(103)),
      std::u16string(catalogue(104)),
  };
  return styles;
}

ReplyNote describe_jar_event(const ReplyPrompt& prompt) {
  std::u16string note;
  // Only one return note is used, in priority order: betrayal, then the explicit note, then angry,
  // then plain.
  if (prompt.returned_after_betrayal) {
    note += catalogue(107);
  } else if (prompt.return_note) {
    note += *prompt.return_note;
  } else if (prompt.returned_angry) {
    note += catalogue(105);
  } else if (prompt.returned_plain) {
    note += catalogue(106);
  }
  // Only a wake outcome of 2 adds text; typed input picks entry 132, anything else entry 118.
  if (prompt.wake_outcome == 2) note += catalogue(prompt.typed ? 132 : 118);
  if (prompt.has_event(u"music.woke") || prompt.has_event(u"sound.woke")) note += catalogue(119);
  if (prompt.has_event(u"balloon.popped")) note += catalogue(120);
  if (prompt.sleep_announcement) note += catalogue(121);
  if (prompt.has_event(u"sound.siren")) note += catalogue(122);
  // Only the first bark or meow event counts, and its kind chooses the joke.
  const auto animal = std::find_if(prompt.event_kinds.begin(), prompt.event_kinds.end(), [](const std::u16string& kind) {
    return kind == u"sound.bark" || kind == u"sound.meow";
  });
  if (animal != prompt.event_kinds.end()) {
    note += u"You heard ";
    note += *animal == u"sound.meow" ? u"meowing: a dry feline joke could fit"
                                     : u"barking: a cheeky joke about canine company could fit";
    note += catalogue(123);
  }
  if (prompt.has_event(u"fart.comment")) note += catalogue(124);
  // The welcome is skipped when any other return note was given, except that
  // returned_after_betrayal does not suppress it.
  if (prompt.has_event(u"human.returned") && !prompt.return_note && !prompt.returned_angry && !prompt.returned_plain) {
    const std::u16string_view style = greeting_style(prompt.greeting_angle);
    note += catalogue(125);
    note += style;
    note += u" Make that focus the substance of your welcome. ";
    // Entry 126 is used when the kidnap rule matches the chosen style, and entry 127 when it does
    // not.
    note += catalogue(kidnap_rule().match(style, 0).matched ? 126 : 127);
    note += catalogue(128);
  }
  if (prompt.has_event(u"touch.slapped")) note += catalogue(129);
  note += praise_scold_text(prompt.praise_kind);
  const std::u16string_view words = js_text::trim_view(prompt.human_words);
  const std::u16string_view last_line = js_text::trim_view(prompt.last_line);
  // An answer to the companion's question: the trimmed last line ends in "?" and the human said
  // something that is not a special request. After "Want a story?", "yes!" adds entry 112 and
  // "maybe" adds entry 113.
  if (!words.empty() && !prompt.special_request && !last_line.empty() && last_line.back() == u'?') {
    note += catalogue(plain_yes_rule().match(words, 0).matched ? 112 : 113);
  }
  note += prompt.backstory;
  if (!prompt.backstory.empty()) note += catalogue(117);
  note += prompt.related_memories;
  // A picture reply's text takes the place of the picture list.
  note += prompt.picture_reply ? prompt.picture_reply_text : prompt.pictures;

  ReplyNote result;
  result.note = std::move(note);
  // The memory context is the backstory plus the related memories, followed by a line feed and
  // memory_extra when one is given.
  result.memory_context = prompt.backstory + prompt.related_memories;
  if (prompt.memory_extra) result.memory_context += u"\n" + *prompt.memory_extra;
  // Idle, meal-preparation and sleep-announcement exchanges are not kept, and idle-only replies
  // are limited to 32 tokens.
  result.persistent = !(prompt.idle_only || prompt.meal_preparing || prompt.sleep_announcement);
  result.token_limit = prompt.idle_only ? 32 : 120;
  return result;
}

}  // namespace pimlet
