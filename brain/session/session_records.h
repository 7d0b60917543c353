#pragma once

// What callers hand to the brain worker (a chat, the turn context of a typing prefill, a task), the
// events a running chat streams, and the reply record that travels with them. Texts are UTF-8 and
// owned by the record; the records are moved from the submitting thread into the worker.
// llama::Session names them Session::Chat, Session::TurnContext, Session::Event and Session::Reply.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pimlet {

// One turn of the history as the session keeps it: the user part and the reply part.
struct HistoryTurn {
  std::string user;
  std::string reply;

  bool operator==(const HistoryTurn&) const = default;
};

}  // namespace pimlet

namespace pimlet::llama {

// The previous reply and the fraction of it the user heard (1.0 = all).
struct Heard {
  std::string reference;
  double weight = 1.0;
};

// A heard record exists only for a non-empty reference: without one there is nothing to amend.
std::optional<Heard> heard_of(std::string reference, double weight);

// The turn context of a typing prefill.
struct SessionTurnContext {
  std::string words;
  std::optional<Heard> heard;
};

// One chat turn request.
struct SessionChat {
  std::string line;           // the user's words
  std::string suffix;         // placed after the words in the user turn
  std::string human;          // kept with the history turn, counted in the reply budget
  std::string extra;          // may become the reply's lead
  std::string context_words;  // valid when has_context
  std::string reference;      // the caller's reference for this reply
  bool has_context = false;
  std::optional<Heard> heard;
  double temperature = 0.7;
  double top_p = 0.95;  // carried through, not used by the chat
  std::int32_t max_tokens = 160;
  bool keep = true;  // false: the chat is "ephemeral"
  bool no_live = false;
  bool action = false;
  bool require_action = false;
  std::optional<std::uint64_t> seed;

  // The turn context of a chat: context words, and the heard record when the reference is not empty.
  void set_context(std::string words, std::string heard_reference, double heard_weight);
};

// The kind of a streamed chat event.
enum class SessionEvent : std::uint32_t {
  started = 0,
  text = 1,
  done = 2,
  committed = 3,
  reinstalled = 4,
};

// The reply as a chat fills it; passed with every event.
struct SessionReply {
  std::string text;
  std::uint64_t tokens = 0;
  std::uint64_t end = 0;
  std::uint64_t lead_tokens = 0;
  bool from_typing = false;
  bool cancelled = false;
  bool withheld = false;
  bool committed = false;
  std::pair<std::uint64_t, std::uint64_t> prefill{0, 0};  // tokens in the entry, tokens reused
  std::uint64_t prefill_tokens = 0;
  std::pair<std::uint64_t, std::uint64_t> commit{0, 0};
  std::uint64_t commit_tokens = 0;
  std::uint64_t turns_after_shed = 0;
  std::uint64_t live_turns = 0;
  std::uint64_t live_tokens = 0;
  std::uint64_t added_tokens = 0;
  bool rolled = false;
  bool amended = false;
  std::string state_reason;
};

// One queued task.
struct Task {
  static constexpr std::uint32_t kind_reinstall = 0;
  static constexpr std::uint32_t kind_reset = 1;
  static constexpr std::uint32_t kind_review = 2;
  static constexpr std::uint32_t kind_picture = 3;
  static constexpr std::uint32_t kind_control = 4;

  std::uint32_t kind = kind_reinstall;  // the worker runs any value above 4 as a review
  std::int32_t keep = 8;                // reinstall: history turns to keep
  std::optional<std::string> body;      // reinstall, reset: a system text; review: the text to review
  std::string label;                    // review: the pass label
  std::uint32_t mode = 0;               // review: mode 0..4
  std::vector<std::uint8_t> picture;    // picture: the encoded picture
  std::string control;                  // control: "acquire", "release" or "heartbeat"
  std::string lease;                    // control: the lease id
  std::string game_prompt;              // control "acquire": the game's system prompt
  std::string game;                     // control "acquire": the game id

  // A review keeps modes 1..4; anything else reviews in mode 0.
  static Task review(std::string label, std::string body, std::int64_t mode);
  // Named apart from the `control` field it fills.
  static Task make_control(std::string name, std::string lease, std::string game_prompt, std::string game);
};

}  // namespace pimlet::llama
