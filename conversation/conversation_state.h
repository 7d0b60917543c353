#pragma once

// The jar state the conversation owns beside its memory store, as far as the conversation itself
// reads it: the personality engine's state and block, the picture store's file callbacks and the
// summoning record. Jar life fills them in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet {

struct PersonalityEvidence {
  std::u16string id;
  std::u16string kind;
  std::u16string text;
  double at = 0;  // wall-clock ms
  std::uint64_t sequence = 0;  // numbered by the engine when it takes the item; never stored
};

struct ConversationPersonality {
  nlohmann::ordered_json state;  // null: no personality yet
  std::u16string text;           // the current personality block
  std::vector<PersonalityEvidence> evidence;
  std::uint64_t next_evidence = 1;
  double review_gap_ms = 1200000.0;
  double player_attachment = 0;  // cached from the state
};

// The files of stored pictures; both callbacks are empty without a data folder.
struct PictureFiles {
  std::function<double()> clock;
  std::function<void(std::int32_t sequence, const std::vector<std::uint8_t>& bytes)> write;
  std::function<void(std::int32_t sequence)> remove;
};

// A stored picture as the prompt lists it.
struct PictureRow {
  std::int32_t sequence = 0;  // its id is "i" + (sequence - 1)
  std::u16string summary;
  bool displayed = false;     // on the easel
  bool ready = false;         // described
};

struct ConversationPictures {
  PictureFiles files;
  std::vector<PictureRow> rows;  // newest first
};

// The outcome of one of the companion's actions, as the page reported it.
struct ActionResult {
  std::u16string code;
  std::u16string target;  // "-" when none
  std::u16string status;
  std::u16string reason;
};

struct ConversationSummoning {
  // The turns that got the summoning cue since the companion was last summoned; absent while no
  // summoning is in progress.
  std::optional<std::vector<std::u16string>> turns;
  std::uint64_t limit = 5;
};

}  // namespace pimlet
