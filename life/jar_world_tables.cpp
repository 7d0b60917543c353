/*
 * Builds the constant object and routine tables by pairing rows of the personality tables with the
 * sense texts defined here, and recognises a spoken request to stop talking. Both tables are
 * constinit, so their rows are fixed before the program runs.
 */
#include "life/jar_world_tables.h"

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Each array's declared size must match its row count; the object rows hold spans into these
// static arrays.
constexpr std::array<JarSense, 2> bacon_senses{{
    {"smell", "A small slice of cooked bacon with a smoky, meaty scent."},
    {"taste", "The bacon is savory, fatty and crisp at the edges; a slice takes the edge off hunger."},
}};
constexpr std::array<JarSense, 1> ribbon_senses{{
    {"motion",
     "A ribbon dangled by the human. Joining the game lets you follow, paw at and briefly catch its end. It is "
     "not food or a carryable toy."},
}};
constexpr std::array<JarSense, 2> bone_senses{{
    {"touch", "A hard bone, small enough to carry in your mouth."},
    {"smell", "The bone has its own faint, lingering scent."},
}};
constexpr std::array<JarSense, 2> ball_senses{{
    {"motion", "A round ball; it rolls and bounces when pushed."},
    {"touch", "The ball fits between your jaws and can be carried or dropped."},
}};
constexpr std::array<JarSense, 3> kibble_senses{{
    {"sight", "A bowl the human can refill with small pieces of kibble."},
    {"smell", "The bowl holds the smell of dry food."},
    {"taste", "The kibble is dry and crunchy; eating some relieves some hunger."},
}};
constexpr std::array<JarSense, 2> water_senses{{
    {"smell", "A bowl holding water."},
    {"taste", "The water is drinkable and relieves thirst."},
}};
constexpr std::array<JarSense, 1> castle_senses{{
    {"touch", "A hollow stone shelter with a small entrance and a cushioned bed inside."},
}};
constexpr std::array<JarSense, 2> tree_senses{{
    {"smell", "A tree with bark, soil smells, and a place where scents can linger."},
    {"touch", "Its trunk is solid; its branches and leaves sit above the ground."},
}};
constexpr std::array<JarSense, 1> circle_senses{{
    {"sight", "An inscribed circle with a visible glow. Its origin and powers have not been established."},
}};

// Takes id and name from jar_object_names at the same index, so each row below must sit at its
// object's index there.
constexpr JarObject object_row(std::size_t index, std::span<const JarSense> senses) {
  return {jar_object_names[index].target, jar_object_names[index].text, senses};
}

// Routine and narration come from routine_narrations at the index; only letter and target are
// given here.
constexpr RoutineOutcome routine_row(std::size_t index, std::string_view letter, std::string_view target) {
  return {routine_narrations[index].routine, letter, target, routine_narrations[index].narration};
}

}  // namespace

constinit const std::array<JarObject, 9> jar_object_table{{
    object_row(0, bacon_senses),
    object_row(1, ribbon_senses),
    object_row(2, bone_senses),
    object_row(3, ball_senses),
    object_row(4, kibble_senses),
    object_row(5, water_senses),
    object_row(6, castle_senses),
    object_row(7, tree_senses),
    object_row(8, circle_senses),
}};

// Rows 4 and 5 share letter and target but take different narrations.
constinit const std::array<RoutineOutcome, 7> routine_outcome_table{{
    routine_row(0, "E", "t2"),
    routine_row(1, "R", "t3"),
    routine_row(2, "U", "t5"),
    routine_row(3, "Y", "t4"),
    routine_row(4, "P", "t0"),
    routine_row(5, "P", "t0"),
    routine_row(6, "P", "t1"),
}};

// After trimming, "shut up, please." or "please that's enough!!" match. A curly apostrophe and the
// ellipsis character are accepted, and the anchors reject any other words around the phrase.
bool is_stop_request(std::u16string_view words) {
  // The pattern sets case-insensitivity itself.
  static const js_text::Rule rule(
      u"(?i)^(?:pimlet[, ]+)?(?:please +)?(?:that['\u2019]?s +enough|that +is +enough|shut +up)(?:[, ]+please)?"
      u"[.!?\u2026]*$",
      false, false);
  return rule.test(js_text::trim_view(words));
}

}  // namespace pimlet
