// Spoken picture commands: "show picture 3", "put the beach picture up", "take the picture down".

#include <array>

#include "life/picture_store.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using js_text::Rule;

const Rule& end_punctuation_rule() {
  static const Rule rule(u"[.!?]+\\z", false, false);
  return rule;
}
const Rule& address_rule() {
  // Strips a leading address such as "hey pimlet, ".
  static const Rule rule(u"^(?:hey[ ,]+)?pimlet[,.! ]+", false, false);
  return rule;
}
const Rule& politeness_rule() {
  // Every part is optional, so this can match nothing and leave the text unchanged. It strips
  // openers such as "please", "can you " or "could you please ".
  static const Rule rule(u"^(?:please[, ]+)?(?:(?:can|could|would|will) you )?(?:please[, ]+)?", false, false);
  return rule;
}
const Rule& trailing_please_rule() {
  // Removes up to two trailing "please"/"pimlet" words. End punctuation is stripped earlier, so
  // "please." already ends without the dot when this runs.
  static const Rule rule(u"(?:[, ]+(?:please|pimlet)){1,2}\\z", false, false);
  return rule;
}
const Rule& clear_rule() {
  static const Rule rule(u"^clear (?:the|that|this) easel(?: for me)?\\z", false, false);
  return rule;
}
const Rule& take_down_rule() {
  // Each form fills a different group, which is why the reference is taken from the first nonempty
  // group.
  static const Rule rule(u"^(?:take (.+) down|take down (.+)|put (.+) away|put away (.+))\\z", false, false);
  return rule;
}
const Rule& display_rule() {
  static const Rule rule(u"^(?:(?:display|show|hang) (.+)|put (.+) (?:back|up))\\z", false, false);
  return rule;
}
const Rule& number_rule() {
  // Accepts "3", "i3", "picture 3" or "picture i3". The digits become the id as typed, so "picture
  // 3" names "i3".
  static const Rule rule(u"^(?:(?:image|picture|photo) )?i?(\\d+)\\z", false, false);
  return rule;
}
const Rule& number_word_rule() {
  static const Rule rule(u"^(?:image|picture|photo) (zero|one|two|three|four|five|six|seven|eight|nine)\\z", false,
                         false);
  return rule;
}
const Rule& plain_rule() {
  static const Rule rule(u"^(?:the |that |this )?(?:picture|photo|image)\\z", false, false);
  return rule;
}
const Rule& named_rule() {
  static const Rule rule(u"^(?:the )?([a-z]+) (?:picture|photo|image)\\z", false, false);
  return rule;
}

// The text without the first match of the rule, if any.
std::u16string without_first(std::u16string text, const Rule& rule) {
  const js_text::Match match = rule.match(text, 0);
  if (match.matched) text.erase(match.groups[0].first, match.groups[0].second - match.groups[0].first);
  return text;
}

// A command with verb "N", no id, and an optional note for the caller.
PictureCommand no_action(std::u16string note = {}) { return PictureCommand{"N", std::nullopt, std::move(note)}; }

}  // namespace

// Index of an English number word from zero to nine, or -1 for any other word.
int number_word_index(std::u16string_view word) {
  static constexpr std::array<std::u16string_view, 10> words = {u"zero", u"one", u"two",   u"three", u"four",
                                                                 u"five", u"six", u"seven", u"eight", u"nine"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<int>(i);
  }
  return -1;
}

// Trims, lower-cases and collapses whitespace, then strips end punctuation, address, politeness
// and trailing please, in that order. Each rule removes only its first match. Example: "Hey
// Pimlet, could you please show picture 3, please!" becomes "show picture 3".
std::u16string normalize_picture_command(std::u16string_view text) {
  std::u16string out = collapse_js_whitespace(js_text::lower(js_text::trim_view(text)));
  for (const Rule* rule : {&end_punctuation_rule(), &address_rule(), &politeness_rule(), &trailing_please_rule()}) {
    out = without_first(std::move(out), *rule);
  }
  return out;
}

// Returns nullopt when the words are not a picture command. Returns a no-action command when they
// are one but name no usable picture. Otherwise returns the verb the named row allows, with its
// id.
std::optional<PictureCommand> PictureStore::parse_spoken_command(std::u16string_view text) const {
  const std::u16string words = normalize_picture_command(text);
  const StoredPicture* shown = easel();
  // Clearing an empty easel is a recognised command with nothing to do.
  if (clear_rule().test(words)) {
    if (shown == nullptr) return no_action();
    return PictureCommand{"putaway", shown->id, {}};
  }
  // Take-down forms are tried first. Only when none match is the text read as a display request.
  std::string verb = "putaway";
  js_text::Match match = take_down_rule().match(words, 0);
  if (!match.matched) {
    verb = "display";
    match = display_rule().match(words, 0);
    if (!match.matched) return std::nullopt;
  }
  std::u16string_view reference;
  for (std::size_t group = 1; group < js_text::Match::pair_count && reference.empty(); ++group) {
    reference = match.group(words, group);
  }

  std::optional<std::string> id;
  if (const js_text::Match number = number_rule().match(reference, 0); number.matched) {
    id = "i" + js_text::utf16_to_utf8(number.group(reference, 1));
  } else if (const js_text::Match word = number_word_rule().match(reference, 0); word.matched) {
    // "picture three" maps to index 3 and so to id "i3".
    id = "i" + std::to_string(number_word_index(word.group(reference, 1)));
  } else if (plain_rule().test(reference)) {
    // For a bare "the picture", put-away means the easel picture. Display picks the single picture
    // not on the easel. With two or more it asks which one, and with none it gives no id.
    if (verb == "putaway") {
      if (shown != nullptr) id = shown->id;
    } else {
      const StoredPicture* only = nullptr;
      std::size_t off_easel = 0;
      for (const StoredPicture& row : rows_) {
        if (row.displayed) continue;
        ++off_easel;
        only = &row;
      }
      if (off_easel >= 2) return no_action(u"Ask which picture to display.");
      if (off_easel == 1) id = only->id;
    }
  } else if (const js_text::Match named = named_rule().match(reference, 0); named.matched) {
    const std::u16string_view name = named.group(reference, 1);
    // "another picture" and "other picture" reach this rule but are not names. They end as no
    // action.
    if (name != u"that" && name != u"this" && name != u"another" && name != u"other") {
      // The name is lower-case ASCII letters only, so it cannot change what the pattern does.
      const Rule whole_word(u"\\b" + std::u16string(name) + u"\\b", true, false);
      const StoredPicture* found = nullptr;
      std::size_t hits = 0;
      for (const StoredPicture& row : rows_) {
        if (!whole_word.test(row.summary)) continue;
        ++hits;
        found = &row;
      }
      // Exactly one summary must contain the name as a whole word. Zero or several matches give no
      // action.
      if (hits == 1) id = found->id;
    }
  } else {
    return std::nullopt;
  }

  // The id must still name a stored row, and the verb must be the one that row allows. So "show"
  // for the picture already on the easel gives no action.
  if (id) {
    const StoredPicture* row = find(*id);
    if (row != nullptr) {
      const std::vector<std::string> allowed = allowed_picture_verbs(*row);
      if (std::find(allowed.begin(), allowed.end(), verb) != allowed.end()) return PictureCommand{verb, id, {}};
    }
  }
  return no_action();
}

}  // namespace pimlet
