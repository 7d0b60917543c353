#pragma once

// What the session's typing prefill, review pass and picture inspection hand back to the worker. The
// worker only carries these records; the session operations fill them.

#include <cstdint>
#include <string>

namespace pimlet::llama {

// One typing prefill (llama::Session names it Session::TypingResult).
struct SessionTypingResult {
  bool skipped = false;  // the prefill did not happen; reason says why
  std::string reason;    // "chat pending", "prefill replaced", "prefill cancelled", "model busy", ...
  bool reused = false;   // came from a cached entry without decoding
  bool shed = false;     // the state block needed a full re-render and the history was shed
  bool amended = false;  // the last reply was amended
  std::string key;       // entry that now holds the text
  std::string how;       // steps taken, joined by "+"
  std::string state_reason;
  std::uint64_t entry_tokens = 0;
  std::uint64_t reused_tokens = 0;
  std::uint64_t decoded_tokens = 0;
  std::uint64_t live_turns = 0;
  std::uint64_t early_tokens = 0;  // decoded by the amend and the shed before the prefill
};

// One review pass.
struct ReviewResult {
  bool skipped = false;
  bool cancelled = false;
  bool prefix_hit = false;
  std::string reason;  // skip reason
  std::string text;    // the generated text
  std::uint64_t tokens = 0;
  std::uint64_t reused = 0;  // prompt tokens restored instead of decoded
  std::uint64_t prompt = 0;  // tokens of the framed prompt
  double prefill_ms = 0;
  double total_ms = 0;
};

// One picture inspection.
struct PictureResult {
  bool busy = false;  // the session was taken
  bool cancelled = false;
  std::string summary;      // at most 120 code points
  std::string description;  // at most 4,000 code points
  std::string error;        // at most 200 code points
};

}  // namespace pimlet::llama
