#pragma once

// What the dog believes about the danger in the office game: the user's claims that Animal Control is
// coming, whether the robots have shown up, and an order waiting for them to pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::game {

struct DangerBelief {
  // The game client's restart count: 1 or less is the first attempt.
  std::int32_t attempt = 0;
  // Distinct claims as said, at most two.
  std::vector<std::string> claims;
  bool grave = false;
  std::optional<std::string> pending_order;

  // "grave", "convinced" (two claims), "dismissive" (one) or "skeptical" (none).
  std::string_view tone() const;
  // Whether the utterance counts as a new claim; a third distinct claim answers true but is not kept.
  bool note_claim(std::u16string_view utterance, const std::string& text);
};

namespace office {

// has_claims lets an insistence ("trust me") count once a claim has been made.
bool is_danger_claim(std::u16string_view utterance, bool has_claims);

}  // namespace office
}  // namespace pimlet::game
