/*
 * Holds fixed story content: prompts keyed by story moment kind with an optional scene, the
 * reaction kinds treated as danger, and death lines by relation. story_moments builds its table
 * once and sorts it by kind so find_story_moment can use binary search, and all three tables are
 * function statics built on first use.
 */
#include "game/host/story_moments.h"

#include <algorithm>
#include <utility>

#include "text/text_catalog.h"

namespace pimlet {

const std::vector<std::pair<std::string, StoryMoment>>& story_moments() {
  static const std::vector<std::pair<std::string, StoryMoment>> table = [] {
    // Order here does not matter because the rows are sorted below; every prompt but the first
    // comes from the text catalog.
    std::vector<std::pair<std::string, StoryMoment>> rows{
        {"charms_restored",
         {"overworld",
          "The human has restored all ten warding charms. Warm light is washing over the valley. You are alive "
          "beside them. Feel relieved and quietly pleased; puncture the grand moment with affectionate, dry, "
          "slightly snarky humour. No invented rewards or claims that every enemy is gone."}},
        {"jar_departure", {std::nullopt, catalog_text(10)}},
        {"blood_trail", {"crypt", catalog_text(11)}},
        {"player_struck_dog", {std::nullopt, catalog_text(12)}},
        {"wyrm_victory", {std::nullopt, catalog_text(13)}},
        {"crypt_entry", {"crypt", catalog_text(14)}},
        {"deep_entry", {"deep", catalog_text(15)}},
        {"wyrm_approach", {"deep", catalog_text(16)}},
    };
    // The sort is what makes lower_bound valid, and kinds must stay unique for a lookup to name
    // one row.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return rows;
  }();
  return table;
}

// Null for an absent or unknown kind, otherwise a pointer into the static table.
const StoryMoment* find_story_moment(const std::optional<std::string>& kind) {
  if (!kind) return nullptr;
  const auto& table = story_moments();
  const auto found = std::lower_bound(table.begin(), table.end(), *kind,
                                      [](const auto& row, const std::string& key) { return row.first < key; });
  return found != table.end() && found->first == *kind ? &found->second : nullptr;
}

const std::set<std::string, std::less<>>& reaction_danger_kinds() {
  // std::less<> lets callers test membership with a string_view.
  static const std::set<std::string, std::less<>> kinds{
      "enemy_near",      "enemy_powerful", "combat_start", "companion_hurt", "player_hurt",
      "player_critical", "enemy_wounded",  "enemy_down",   "victory"};
  return kinds;
}

const std::vector<std::u16string>& player_died_lines(std::string_view relation) {
  static const std::vector<std::u16string> hostile{u"So. Consequences found you at last.",
                                                   u"I warned you. You chose this.",
                                                   u"Do not look to me for mourning."};
  static const std::vector<std::u16string> guarded{
      u"No. Get up. We are not finished.", u"Don't you dare leave me with this mess.",
      u"Up, you fool. This is no place to die.", u"No. Not now. Not like this."};
  static const std::vector<std::u16string> bonded{u"No! Don't leave me now!", u"Stay with me. Please. Stay.",
                                                  u"No, no. Get up. I still need you.",
                                                  u"You can't leave me here. Not you."};
  // Any other relation, including an empty one, gets the guarded lines.
  if (relation == "hostile") return hostile;
  if (relation == "bonded") return bonded;
  return guarded;
}

}  // namespace pimlet
