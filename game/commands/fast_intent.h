#pragma once

// The fast classifier's record of one player utterance: what kind of utterance it is, which intent and,
// when the rule can tell, which game action it names, how sure the rule is, whether the companion should
// answer, how the planner should find the target and why the rule fired. An insertion-ordered JSON object:
// the ten fixed members come first and keep their places when rewritten; optional members follow in the
// order they are written.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;
using FastIntent = Json;

// source "fast", rawText, kind and intent "unknown", action and mode null, targetHint {null, "none",
// "none"}, confidence the integer 0, shouldRespond false, reason "".
FastIntent make_fast_intent(std::u16string_view utterance);
// Writes kind, intent, confidence, shouldRespond and reason; action and everything else stay.
FastIntent& make_chat_intent(FastIntent& record, std::u16string_view kind, std::u16string_view intent,
                             double confidence, bool should_respond, std::u16string_view reason);
// Writes kind "command", intent, action (null without one), confidence, shouldRespond and reason.
FastIntent& make_command_intent(FastIntent& record, std::u16string_view intent,
                                std::optional<std::u16string_view> action, double confidence, bool should_respond,
                                std::u16string_view reason);
// {"mode": "text", "text", "reason", "bodyPromise"}.
Json make_speech_candidate(std::u16string_view text, std::u16string_view reason, bool body_promise);

}  // namespace pimlet::game
