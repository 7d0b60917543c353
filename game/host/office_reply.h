#pragma once

// The office game's reply: nothing is spoken before the speech line, and the office model's habits
// (stray number or "thinking" lines before the actions, action lines inside the speech) are repaired.

#include "game/host/game_reply.h"

namespace pimlet::game {

class OfficeReply : public GameReply {
 public:
  std::u16string feed(std::u16string_view chunk, bool final) override;
  std::u16string canonical_text() const override;
};

}  // namespace pimlet::game
