#pragma once

// Constant tables of the personality engine: the traits and their defaults, the emotions a review may
// move, the jar events, routines, actions and objects that become evidence with the words that tell
// them, and the rules that keep a proposed personality text free of technical fields and narrated
// episodes. The jar rows are the jar world's own, in its order; nothing else keeps a copy of them.

#include <array>
#include <string_view>

#include "text/js_rule.h"

namespace pimlet {

struct TraitDefault {
  std::string_view name;
  double value;
};

inline constexpr std::array<TraitDefault, 6> default_trait_values{{
    {"dogInstinctShame", 0.72},
    {"privatePraiseComfort", 0.18},
    {"publicHumiliationSensitivity", 0.78},
    {"playerAttachment", 0.56},
    {"fireAversion", 0.24},
    {"commandResentment", 0.48},
}};

// Guilt, not trust: a review may move the companion's guilt, never its trust.
inline constexpr std::array<std::string_view, 9> reviewable_emotions{
    "fear", "irritation", "pride", "curiosity", "playfulness", "sadness", "affection", "awe", "guilt"};

struct EvidenceEventKind {
  std::string_view event;
  std::string_view evidence;
};

inline constexpr std::array<EvidenceEventKind, 4> evidence_event_kinds{{
    {"touch.stroked", "touch"},
    {"touch.slapped", "hurt"},
    {"human.returned", "return"},
    {"music.started", "music"},
}};

struct RoutineNarration {
  std::string_view routine;
  std::string_view narration;
  // Empty when the finished routine is no evidence.
  std::string_view evidence;
};

inline constexpr std::array<RoutineNarration, 7> routine_narrations{{
    {"meal", "you ate kibble on your own", "meal"},
    {"drink", "you stopped for a drink", ""},
    {"pee", "you relieved yourself by the tree", ""},
    {"nap", "you settled in the castle for a rest", ""},
    {"bone", "you took the bone home and gnawed it", "play"},
    {"boneReturn", "you carried the bone out of the castle and put it back in its usual spot", ""},
    {"toy", "you carried the ball around and left it on the ground", "play"},
}};

struct ActionWord {
  std::string_view letter;
  std::string_view word;
};

inline constexpr std::array<ActionWord, 21> action_words{{
    {"L", "look"},    {"M", "move"},        {"F", "fetch"}, {"P", "pick up"},     {"D", "drop"},     {"E", "eat"},
    {"R", "drink"},   {"I", "investigate"}, {"S", "sit"},   {"A", "turn around"}, {"Y", "lie down"}, {"Z", "sleep"},
    {"K", "scratch"}, {"B", "bark"},        {"G", "growl"}, {"W", "wag"},         {"Q", "paw at"},   {"X", "dig"},
    {"H", "hide"},    {"V", "wander"},      {"U", "pee"},
}};

struct JarObjectName {
  std::string_view target;
  std::string_view text;
};

inline constexpr std::array<JarObjectName, 9> jar_object_names{{
    {"t8", "food / bacon slice"},
    {"t7", "temporary play object / ribbon"},
    {"t0", "chew object / bone"},
    {"t1", "play object / ball"},
    {"t2", "feeding vessel / kibble bowl"},
    {"t3", "drinking vessel / water bowl"},
    {"t4", "shelter / miniature castle"},
    {"t5", "living plant / tree"},
    {"t6", "summoning mark / circle"},
}};

// Compared with lower-cased words found by proper_name_rule.
inline constexpr std::array<std::u16string_view, 5> lore_names{u"skyrim", u"oblivion", u"daedra", u"tamriel",
                                                               u"the player"};
inline constexpr std::array<std::u16string_view, 19> entity_stop_words{
    u"a",    u"an",  u"and",   u"but",  u"he",   u"her", u"his",  u"i",   u"it",  u"she",
    u"that", u"the", u"their", u"they", u"this", u"we",  u"when", u"you", u"your"};

// Compiled on first use and kept for the life of the process.
const js_text::Rule& technical_field_rule();
const js_text::Rule& episode_marker_rule();
const js_text::Rule& quoted_dialogue_rule();
const js_text::Rule& contraction_rule();
const js_text::Rule& proper_name_rule();

}  // namespace pimlet
