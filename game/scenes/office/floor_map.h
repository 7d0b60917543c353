#pragma once

// The office floor: sixteen cubicles in four rows walked as a serpentine, the spoken names of their
// codes, and which cubicle lies next, nearest, across or in a direction from the dog.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game::office {

struct Cubicle {
  std::string id;
  std::string label;
  std::string code;
  int row = 0;
  char column = 'A';
  int row_index = 0;
  double x = 0;
  double z = 0;
};

inline constexpr std::size_t cubicle_count = 16;

// Serpentine order: row 1 A to D, row 2 D to A, row 3 A to D, row 4 D to A. The index is the landmark
// number and the tie-break of the relative order.
const std::array<Cubicle, cubicle_count>& cubicles();
std::size_t cubicle_index(const Cubicle& cubicle);

// "o<index>=<label>;landmark\n" for every cubicle in table order.
const std::string& landmark_block();

// Lower-cased utterance with spoken cubicle names as codes: "row two, cubicle bravo" -> "2b".
std::u16string normalize_cubicle_codes(std::u16string_view utterance);
// Codes named by the utterance ("2B"), distinct, in order of first mention.
std::vector<std::string> cubicle_references(std::u16string_view utterance);

inline constexpr std::array<std::string_view, 8> relative_slot_names = {"next",   "nearest", "farthest", "across",
                                                                        "behind", "ahead",   "left",     "right"};

struct RelativeCubicles {
  bool found = false;
  const Cubicle* next = nullptr;
  const Cubicle* nearest = nullptr;
  const Cubicle* farthest = nullptr;
  const Cubicle* across = nullptr;
  const Cubicle* behind = nullptr;
  const Cubicle* ahead = nullptr;
  const Cubicle* left = nullptr;
  const Cubicle* right = nullptr;

  // The slot by its name in relative_slot_names; null for any other name.
  const Cubicle* slot(std::string_view name) const;
};

// world: the office world record ("state" holding "office", and "entities").
RelativeCubicles relative_cubicles(const nlohmann::ordered_json& world);

// Closer first; equal or incomparable distances put cubicles further along the serpentine from the
// current one first, and otherwise keep their order.
struct CloserCubicle {
  const std::array<double, cubicle_count>& distance;
  std::size_t current;
  bool operator()(const Cubicle& a, const Cubicle& b) const;
};
bool closer_cubicle(const CloserCubicle& order, const Cubicle& a, const Cubicle& b);

struct FloorPoint {
  double x = 0;
  double z = 0;
};

// The first candidate more than half a unit along the direction and inside 45 degrees of it.
const Cubicle* cubicle_toward(const std::vector<const Cubicle*>& candidates, FloorPoint origin, FloorPoint direction);

}  // namespace pimlet::game::office
