#pragma once

// One short observation of what the companion lived through, quoted to the personality reviews.

#include <cstdint>
#include <string>

namespace pimlet {

struct EvidenceItem {
  std::u16string id;  // at most 160 units; unique in the engine's list
  double at = 0;      // wall-clock milliseconds since 1970
  std::u16string kind;
  std::u16string text;  // at most 220 units, white space collapsed
  // Order of arrival in this run; not stored, loaded items are numbered again.
  std::uint64_t sequence = 0;
};

}  // namespace pimlet
