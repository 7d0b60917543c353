/*
 * Turns a prompted user body and a model reply into a history turn, cleaning both with shared text
 * rules. It also cuts an interrupted reply back to the part of its speech a listener heard,
 * keeping the delivery token and action lines. The heard share picks the cut through three fixed
 * thresholds.
 */
#include "brain/session/history_text.h"

#include <vector>

#include "brain/session/prompt_framing.h"
#include "conversation/reply_rules.h"
#include "text/code_units.h"
#include "text/native_rules.h"

namespace pimlet {
namespace {

// A reply heard this far counts as heard in full.
constexpr double heard_whole = 0.65;
// Below this the listener took in none of the speech.
constexpr double heard_some = 0.25;
// Below this a third of the speech was heard, else half.
constexpr double heard_half = 0.40;

// Appended after the kept speech. The " ..." that make_history_turn adds to a cancelled reply is
// removed before cutting.
constexpr std::string_view interrupted_mark = " ... (interrupted)";

}  // namespace

HistoryTurn make_history_turn(std::string_view body, std::string_view reply, std::string_view suffix, bool cancelled) {
  const PromptSeparators& s = prompt_separators();
  HistoryTurn turn;

  const std::string stripped = strip_native_rule_13(reply);
  std::string part;
  if (cancelled) {
    // A cancelled reply keeps all its text followed by " ...", or becomes just "..." when nothing
    // was said; cut_to_heard later strips either mark.
    part = stripped.empty() ? "..." : stripped + " ...";
  } else {
    part = strip_native_rule_13(cut_at_native_rule2(reply));
  }
  turn.reply = strip_native_rule_13(clean_reply_for_history(part));

  // With a words marker set, only the text after its first occurrence becomes the user turn; when
  // the body lacks the marker, it is kept as it is, without stripping.
  if (s.words_marker.empty()) {
    turn.user = strip_native_rule_13(body);
  } else if (const std::size_t at = body.find(s.words_marker); at != std::string_view::npos) {
    turn.user = strip_native_rule_13(body.substr(at + s.words_marker.size()));
  } else {
    turn.user.assign(body);
  }
  // The suffix is joined only when the reply held some text.
  if (!suffix.empty() && !stripped.empty()) turn.user.append(s.extra_joiner).append(suffix);
  return turn;
}

std::string cut_to_heard(std::string_view reply, double heard) {
  std::string text = strip_native_rule_13(reply);
  if (text == "...") {
    text.clear();
  } else if (text.ends_with(" ...")) {
    text.resize(text.size() - 4);
  }
  // A share of 0.65 or more keeps the whole reply.
  if (heard >= heard_whole) return text;

  std::string_view rest = text;
  std::string_view delivery;
  if (delivery_token_at(rest, 0)) {
    delivery = rest.substr(0, 3);
    rest.remove_prefix(3);
  }
  std::string actions, speech;
  bool first_action = true, first_speech = true;
  // Sorts the lines into actions (those starting with "ACT:") and speech, each joined with '\n' in
  // its original order.
  for (std::size_t start = 0;;) {
    const std::size_t end = rest.find('\n', start);
    const std::string_view line = rest.substr(start, end == std::string_view::npos ? end : end - start);
    const bool action = line.starts_with("ACT:");
    bool& first = action ? first_action : first_speech;
    std::string& into = action ? actions : speech;
    if (!first) into += '\n';
    first = false;
    into.append(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  speech = strip_native_rule_13(speech);

  // The delivery token stays even when none of the speech was heard: the turn still opened with it.
  std::string result(delivery);
  if (heard >= heard_some && !speech.empty()) {
    const std::size_t total = count_code_points(speech);
    // Example: 30 code points of speech heard at 0.3 aim at code point 10, and at 0.5 at code
    // point 15. The cut then goes back to the last space at or before that point, so no word is
    // split; with no such space, no speech is kept.
    const std::size_t target = heard < heard_half ? total / 3 : total / 2;
    const std::size_t offset = code_point_offset(speech, target);
    // When no offset comes back, the space is searched for from the last byte.
    const std::size_t limit = offset == std::string_view::npos ? speech.size() - 1 : offset;
    const std::size_t space = std::string_view(speech).rfind(' ', limit);
    if (space != std::string_view::npos) {
      const std::string kept = strip_native_rule_13(std::string_view(speech).substr(0, space));
      if (!kept.empty()) result.append(kept).append(interrupted_mark);
    }
  }
  // Action lines follow on their own lines even when none of the speech was heard.
  if (!actions.empty()) {
    if (!result.empty()) result += '\n';
    result.append(actions);
  }
  return result;
}

}  // namespace pimlet
