#pragma once

// The Gemma turn framing of every prompt the session builds, and the small tests over native rule 13
// (special-token text and white space at either end) that the chat, the typing prefill and the picture
// pass make on prompt and reply text. All pure functions of their arguments and the separator table.

#include <string>
#include <string_view>

#include "brain/session/session_records.h"
#include "text/code_units.h"  // count_code_points, first_code_points

namespace pimlet {

// The eight separator texts, built once per process.
struct PromptSeparators {
  std::string user_open;       // opens a user turn
  std::string turn_close;      // closes any turn
  std::string model_open;      // opens a model turn
  std::string model_open_alt;  // opens a model turn when the chat template has a thinking switch
  std::string words_marker;    // inside a user body: the history keeps what follows it
  std::string extra_joiner;    // joins the extra text after the user's words in a history turn
  std::string action_open;     // after the model opener when a chat asks for an action reply
  std::string system_open;     // opens the system turn at the start of the prompt
};

const PromptSeparators& prompt_separators();

// The literal user opener of typing and block texts and of the chat's match text.
inline constexpr std::string_view plain_user_open = "<|turn>user\n";
// A base text that starts with this is already framed and is used unchanged.
inline constexpr std::string_view framed_system_start = "<bos><|turn>system\n";
// The start of a prompt installed without the system text.
inline constexpr std::string_view bare_start = "<bos>";

std::string wrap_framed_text(std::string_view text);
// The framed base prompt: the start of every prompt with the system text.
std::string framed_base(std::string_view base_text);
std::string frame_turn(std::string_view prefix, const HistoryTurn& turn);
std::string close_model_turn(std::string_view prompt, std::string_view reply);
// prefix + user turn + model opener; alt chooses `model_open_alt`, action appends `action_open`.
std::string frame_prompt(std::string_view prefix, std::string_view body, bool action, bool alt);

// Nothing is left once rule 13 matches are removed.
bool is_blank(std::string_view text);
// Drops trailing characters that rule 13 removes on their own (white space).
std::string trim_tail(std::string_view text);
// At most 64 bytes and fewer than 11 words.
bool is_short_prefix(std::string_view text);
// Some line or word starts an action ("ACT:", ":", or a letter then ':' or '=').
bool has_action_marker(std::string_view reply);

}  // namespace pimlet
