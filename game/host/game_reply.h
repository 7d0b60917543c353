#pragma once

// A game reply as the brain streams it: an optional delivery digit, "ACT:" action lines, then a "SAY:"
// speech line. Each chunk is repaired into the canonical form and whatever has newly become speakable is
// handed out, so the voice can start before the reply is complete.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/host/reply_plan.h"

namespace pimlet::game {

struct ReplyVoice {
  std::u16string style;
  std::optional<std::u16string> emotion;
  std::optional<double> intensity;

  bool operator==(const ReplyVoice&) const = default;
};

// ① to ⑥: neutral, annoyed, angry, happy, playful, quiet; nothing for any other character.
std::optional<ReplyVoice> voice_for_digit(char16_t digit);

inline constexpr std::u16string_view reply_action_letters = u"NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw";
// The action name of each letter, in the order of reply_action_letters.
const std::array<std::u16string_view, 38>& reply_action_names();
// The action name of a letter; empty for a letter outside the table.
std::u16string_view reply_action_name(char16_t letter);

// The ordered line repairs of model output (split semicolons, ACT spacing, bare letters, one ACT per line).
std::u16string normalize_act_lines(std::u16string_view text);
// n line breaks give n + 1 lines.
std::vector<std::u16string_view> split_lines(std::u16string_view text);

class GameReply {
 public:
  GameReply() = default;
  GameReply(const GameReply&) = default;
  GameReply& operator=(const GameReply&) = default;
  virtual ~GameReply() = default;

  // Appends the chunk and returns the newly speakable text. Never rejects text.
  virtual std::u16string feed(std::u16string_view chunk, bool final);
  // The repaired canonical text of the reply so far.
  virtual std::u16string canonical_text() const;

  const std::u16string& cached_text() const;
  bool has_say() const;

  // The steps and the rest of the speech; ends the streaming of the reply (a final feed). Throws
  // ReplyError with one of the fixed messages and leaves the text unchanged.
  ReplyPlan validate_plan();
  // Nothing before the speech line; then the validated steps of the action head (or its ReplyError).
  std::optional<std::vector<ReplyStep>> head_plan() const;
  // The longest beginning of the action lines that validates and passes the check, when the whole plan
  // does not; the check may throw, which ends the search.
  std::optional<std::u16string> recover_valid_prefix(
      const std::function<void(const std::vector<ReplyStep>&)>& check) const;

  void set_text(std::u16string text);
  void set_spoken(std::u16string spoken);
  void preset_voice(std::optional<ReplyVoice> voice);

  const std::u16string& text() const { return text_; }
  const std::u16string& spoken() const { return spoken_; }
  const std::optional<ReplyVoice>& voice() const { return voice_; }
  bool voice_preset() const { return voice_preset_; }

 protected:
  void append(std::u16string_view chunk);

 private:
  // The plan of a reply without a speech line: the strict reading of its action lines.
  ReplyPlan validate_actions();

  std::u16string text_;
  std::u16string spoken_;
  std::optional<ReplyVoice> voice_;
  bool voice_preset_ = false;
  mutable std::u16string canonical_;
  mutable bool canonical_valid_ = false;
};

}  // namespace pimlet::game
