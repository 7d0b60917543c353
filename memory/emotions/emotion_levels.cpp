/*
 * Holds the fixed emotion tables and the helpers over NamedLevels, the name and level lists that
 * levels travel in. kDefaults fixes both the default levels and the order used by clamp_emotions,
 * apply_emotion_steps, make_emotion_state and emotion_state_list. Its first eight entries are the
 * emotions and the ninth is trust. Words from the model pass through normalize_emotion_name.
 * describe_emotions turns levels into the phrase used in prompts, using the word and band tables.
 */
#include "memory/emotions/emotion_levels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

struct Default {
  std::u16string_view name;
  double level;
};

// The eight emotions, then trust.
constexpr std::array<Default, 9> kDefaults{{{u"fear", 0.28},
                                            {u"irritation", 0.34},
                                            {u"pride", 0.75},
                                            {u"curiosity", 0.72},
                                            {u"playfulness", 0.12},
                                            {u"sadness", 0},
                                            {u"affection", 0.04},
                                            {u"awe", 0.12},
                                            {u"trust", 0.08}}};
// The first eight entries of kDefaults; trust is left out of emotion checks and descriptions.
constexpr std::size_t kEmotionCount = 8;

// Three words from mild to strong, chosen by the band's word index.
struct WordRow {
  std::u16string_view emotion;
  std::array<std::u16string_view, 3> words;
};

// Row order breaks ties between equal levels.
constexpr std::array<WordRow, 8> kWords{{
    {u"pride", {u"proud", u"fiercely proud", u"ablaze with pride"}},
    {u"playfulness", {u"playful", u"exuberantly playful", u"wildly playful"}},
    {u"curiosity", {u"curious", u"intensely curious", u"consumed by curiosity"}},
    {u"affection", {u"affectionate", u"openly affectionate", u"fiercely affectionate"}},
    {u"awe", {u"awed", u"deeply awed", u"overwhelmed by awe"}},
    {u"fear", {u"wary", u"frightened", u"panicking"}},
    {u"irritation", {u"irritated", u"angry", u"furious"}},
    {u"sadness", {u"downcast", u"grieving", u"consumed by grief"}},
}};

// A level belongs to a band when low <= level < high; the band picks the word index and the
// prefix.
struct Band {
  double low;
  double high;
  std::size_t word;
  std::u16string_view prefix;
};

// Bands run from strongest to weakest, which is the order of the phrases. The top band is
// open-ended, so 1.0 lands in it, and levels under 0.2 get no word at all.
constexpr std::array<Band, 5> kBands{{{0.97, 1e300, 2, u""},
                                      {0.9, 0.97, 1, u""},
                                      {0.6, 0.9, 0, u""},
                                      {0.42, 0.6, 0, u"mildly "},
                                      {0.2, 0.42, 0, u"a little "}}};

// Includes pain, restlessness and guilt, which are not among the eight. normalize_emotion_name
// accepts them, but is_emotion_name rejects them.
constexpr std::array<std::u16string_view, 11> kCanonical{u"fear",      u"pain",        u"irritation",   u"pride",
                                                         u"curiosity", u"playfulness", u"restlessness", u"sadness",
                                                         u"affection", u"awe",         u"guilt"};

struct Synonym {
  std::u16string_view word;
  std::u16string_view canonical;
};

// Checked only after the canonical names, each mapping to one of those names.
constexpr std::array<Synonym, 40> kSynonyms{{
    {u"rage", u"irritation"},
    {u"anger", u"irritation"},
    {u"fury", u"irritation"},
    {u"frustration", u"irritation"},
    {u"disgust", u"irritation"},
    {u"disgusted", u"irritation"},
    {u"revulsion", u"irritation"},
    {u"revolted", u"irritation"},
    {u"repulsion", u"irritation"},
    {u"repulsed", u"irritation"},
    {u"contempt", u"irritation"},
    {u"terror", u"fear"},
    {u"dread", u"fear"},
    {u"anxiety", u"fear"},
    {u"joy", u"playfulness"},
    {u"happiness", u"playfulness"},
    {u"delight", u"playfulness"},
    {u"excitement", u"playfulness"},
    {u"triumph", u"pride"},
    {u"satisfaction", u"pride"},
    {u"hurt", u"pain"},
    {u"grief", u"sadness"},
    {u"sorrow", u"sadness"},
    {u"loss", u"sadness"},
    {u"sad", u"sadness"},
    {u"melancholy", u"sadness"},
    {u"wonder", u"awe"},
    {u"reverence", u"awe"},
    {u"sublime", u"awe"},
    {u"love", u"affection"},
    {u"warmth", u"affection"},
    {u"fondness", u"affection"},
    {u"tenderness", u"affection"},
    {u"nostalgia", u"affection"},
    {u"longing", u"affection"},
    {u"shame", u"guilt"},
    {u"remorse", u"guilt"},
    {u"regret", u"guilt"},
    {u"boredom", u"restlessness"},
    {u"impatience", u"restlessness"},
}};

double clamp_level(double value) { return std::max(std::min(value, 1.0), 0.0); }

// Absent or non-finite levels read as the fallback.
double level_or(const NamedLevels& values, std::u16string_view name, double fallback) {
  const auto found = find_named_value(values, name);
  return found && std::isfinite(*found) ? *found : fallback;
}

// Replaces only the first plain-text occurrence; nothing happens if it is absent.
void replace_once(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  const auto at = text.find(from);
  if (at != std::u16string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// Linear scan; with duplicate names the first entry wins.
std::optional<double> find_named_value(const NamedLevels& levels, std::u16string_view name) {
  for (const auto& entry : levels) {
    if (entry.name == name) return entry.level;
  }
  return std::nullopt;
}

bool is_emotion_name(std::u16string_view name) {
  for (std::size_t i = 0; i < kEmotionCount; ++i) {
    if (kDefaults[i].name == name) return true;
  }
  return false;
}

// The output always has all nine names. With duplicates the first entry's level is used, and
// unknown names are discarded.
NamedLevels clamp_emotions(const NamedLevels& values) {
  NamedLevels result;
  result.reserve(kDefaults.size());
  for (const auto& row : kDefaults) {
    const auto found = find_named_value(values, row.name);
    const double level = found && std::isfinite(*found) ? clamp_level(*found) : row.level;
    result.push_back({std::u16string(row.name), level});
  }
  return result;
}

void apply_emotion_steps(NamedLevels& levels, const NamedLevels& deltas) {
  for (std::size_t i = 0; i < kDefaults.size(); ++i) {
    // Index 8 is trust, which gets the smaller limit.
    const double limit = i < kEmotionCount ? 0.25 : 0.025;
    const auto delta = find_named_value(deltas, kDefaults[i].name);
    if (!delta || !std::isfinite(*delta)) continue;
    // Example: fear 0.9 with a delta of 0.4 steps by 0.25 to 1.15, which clamp_level brings to
    // 1.0.
    const double step = std::max(std::min(*delta, limit), -limit);
    for (auto& entry : levels) {
      // A name missing from levels is skipped silently, and only the first matching entry moves.
      if (entry.name == kDefaults[i].name) {
        entry.level = clamp_level(entry.level + step);
        break;
      }
    }
  }
}

std::u16string join_with_and(const std::vector<std::u16string>& words) {
  if (words.empty()) return {};
  if (words.size() == 1) return words[0];
  if (words.size() == 2) return words[0] + u" and " + words[1];
  // Three or more words get commas and a final ", and ": a, b, and c.
  std::u16string out;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (i > 0) out += u", ";
    out += words[i];
  }
  out += u", and ";
  out += words.back();
  return out;
}

std::u16string describe_emotions(const NamedLevels& values) {
  struct Ranked {
    std::u16string_view name;
    double level;
  };
  std::vector<Ranked> ranked;
  // Missing or non-finite levels count as 0. The stable sort keeps kDefaults order for equal
  // levels, and only the top four go on.
  for (std::size_t i = 0; i < kEmotionCount; ++i) {
    ranked.push_back({kDefaults[i].name, level_or(values, kDefaults[i].name, 0)});
  }
  const auto higher = [](const auto& a, const auto& b) { return a.level > b.level; };
  std::stable_sort(ranked.begin(), ranked.end(), higher);
  ranked.resize(4);

  struct Taken {
    const WordRow* row;
    double level;
  };
  std::vector<Taken> taken;
  // Collected in kWords order, and only at 0.2 or more. The stable sort below therefore breaks
  // level ties by row order.
  for (const auto& row : kWords) {
    for (const auto& kept : ranked) {
      if (kept.name == row.emotion && kept.level >= 0.2) taken.push_back({&row, kept.level});
    }
  }
  std::stable_sort(taken.begin(), taken.end(), higher);

  std::vector<std::u16string> phrases;
  // Example with the defaults: pride 0.75 and curiosity 0.72 fall in the 0.6 band, and irritation
  // 0.34 and fear 0.28 in the 0.2 band. That gives "proud and curious, a little irritated and
  // wary".
  for (const auto& band : kBands) {
    std::vector<std::u16string> words;
    for (const auto& t : taken) {
      if (t.level >= band.low && t.level < band.high) words.emplace_back(t.row->words[band.word]);
    }
    if (!words.empty()) phrases.push_back(std::u16string(band.prefix) + join_with_and(words));
  }
  // Used when none of the top four reaches 0.2.
  if (phrases.empty()) return u"level and calm";
  std::u16string result = js_text::join(phrases, u", ");

  const auto trust = find_named_value(values, u"trust");
  // The whole phrases are swapped before the single word. Otherwise "fiercely proud" would first
  // become "fiercely confident". A non-finite trust fails the comparison and leaves the text
  // unchanged.
  if (trust && *trust >= 0.5) {
    static const js_text::Rule proud_rule(u"\\bproud\\b", false, false);
    replace_once(result, u"ablaze with pride", u"brimming with confidence");
    replace_once(result, u"fiercely proud", u"very confident");
    result = js_text::replace_first(result, proud_rule, u"confident");
  }
  return result;
}

std::u16string emotion_levels_json(const NamedLevels& values) {
  std::u16string out = u"{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += u',';
    out += js_text::quote_js_string(values[i].name);
    out += u':';
    out += std::isfinite(values[i].level) ? js_text::number_to_string(values[i].level) : u"null";
  }
  out += u'}';
  return out;
}

std::u16string normalize_emotion_name(std::u16string_view word) {
  // Trimmed and lowercased before matching; any other word gives empty text.
  const std::u16string lowered = js_text::lower(js_text::trim_view(word));
  for (const auto name : kCanonical) {
    if (lowered == name) return std::u16string(name);
  }
  for (const auto& synonym : kSynonyms) {
    if (lowered == synonym.word) return std::u16string(synonym.canonical);
  }
  return {};
}

EmotionState make_emotion_state(const NamedLevels& levels) {
  EmotionState state;
  // The pointer order must match kDefaults, because index i pairs a default name with its field.
  double* fields[] = {&state.fear,    &state.irritation, &state.pride, &state.curiosity, &state.playfulness,
                      &state.sadness, &state.affection,  &state.awe,   &state.trust};
  for (std::size_t i = 0; i < kDefaults.size(); ++i) {
    const auto found = find_named_value(levels, kDefaults[i].name);
    // Missing or non-finite names keep the EmotionState defaults; others are clamped into [0, 1].
    if (found && std::isfinite(*found)) *fields[i] = clamp_level(*found);
  }
  return state;
}

NamedLevels emotion_state_list(const EmotionState& state) {
  const double levels[] = {state.fear,    state.irritation, state.pride, state.curiosity, state.playfulness,
                           state.sadness, state.affection,  state.awe,   state.trust};
  NamedLevels result;
  // Values are copied as stored, without clamping, in kDefaults order.
  for (std::size_t i = 0; i < kDefaults.size(); ++i) result.push_back({std::u16string(kDefaults[i].name), levels[i]});
  return result;
}

nlohmann::json named_values_to_json(const NamedLevels& values) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& entry : values) out[js_text::to_utf8(entry.name)] = entry.level;
  return out;
}

EmotionState emotion_state_from_list(const NamedLevels& values) {
  // After clamping every name is present and finite, so this reads the same as the record itself.
  return make_emotion_state(clamp_emotions(values));
}

}  // namespace pimlet
