// The prompt context of a turn: the jar's state lines and what the companion knows right now.

#include <random>
#include <string>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "life/emotion_words.h"
#include "life/prompt_state.h"
#include "life/wake_state.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// The cache keeps 8 prepared turns. The prompt lists the 4 latest action results and 3 stored
// pictures with 70-unit summaries. The warmed state counts only for world changes within 300 ms of
// warming.
constexpr std::size_t kPreparedTurnKeys = 8;
constexpr std::size_t kListedActionResults = 4;
constexpr std::size_t kListedPictures = 3;
constexpr std::size_t kPictureSummaryUnits = 70;
constexpr double kWarmedStateWindowMs = 300;

const js_text::Rule& phase_line() {
  static const js_text::Rule rule(u"(?m)^phase=[^\\n\\r\\x{2028}\\x{2029}]*$", false, false);
  return rule;
}

const js_text::Rule& relationship_line() {
  // Unlike the phase rule, this one takes the trailing newline, so removing the line leaves no
  // blank line. A last line without a newline is not matched.
  static const js_text::Rule rule(u"(?m)^relationship=[^\\n\\r\\x{2028}\\x{2029}]*\\n", false, false);
  return rule;
}

// Each thread seeds its own engine once; draws fall in [0, 1).
double uniform_draw() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

const std::u16string& Conversation::prompt_state_block() const {
  // The warmed state is used only when it differs from the jar state. The last world change must
  // fall in [warmed_at_, warmed_at_ + 300], and both states must agree on sleep.
  const bool use_warmed = warmed_ && !warmed_state_.empty() && warmed_state_ != jar_state_ &&
                          last_world_change_ >= warmed_at_ && last_world_change_ <= warmed_at_ + kWarmedStateWindowMs &&
                          state_is_asleep(warmed_state_) == state_is_asleep(jar_state_);
  return use_warmed ? warmed_state_ : jar_state_;
}

std::u16string Conversation::build_prompt(std::u16string_view state, std::u16string_view words) {
  std::u16string prompt;
  if (personality_.state.is_null()) {
    prompt = std::u16string(state);
  } else {
    const std::u16string label(relationship_stage(personality_.attachment).label);
    // The phase line takes the relationship stage label and the relationship line is removed. The
    // personality block is appended only when it differs from the installed one.
    prompt = replace_first_match(phase_line(), state, u"phase=" + label);
    prompt = replace_first_match(relationship_line(), prompt, u"");
    const auto& installed = memory_->persona.installed_block;
    if (!installed || *installed != personality_.block_text) prompt += u"\nPERSONALITY\n" + personality_.block_text + u"\n";
  }
  if (jar_mode_ && game_return_context_ && game_return_context_->expires > clock_) prompt += game_return_context_->text;
  prompt += return_dialogue_;
  if (!said_on_return_.empty()) prompt += u"ALREADY SAID ON RETURN (do not repeat)\n" + said_on_return_ + u"\n";
  if (!last_follow_up_.empty()) prompt += u"LAST FOLLOW-UP YOU ALREADY SAID\n" + last_follow_up_ + u"\n";

  if (!action_results_.empty()) {
    prompt += u"ACTION RESULTS\n";
    // Example: six results give first = 2, so indices 2 to 5 are listed as "code:target status",
    // with "-" for an empty target.
    const std::size_t first =
        action_results_.size() > kListedActionResults ? action_results_.size() - kListedActionResults : 0;
    for (std::size_t i = first; i < action_results_.size(); ++i) {
      const ActionResult& result = action_results_[i];
      if (i != first) prompt += u"\n";
      prompt += result.code + u":" + (result.target.empty() ? u"-" : result.target) + u" " + result.status;
      if (!result.reason.empty()) prompt += u" \u2014 " + result.reason;
    }
    prompt += u"\n";
  }

  // Pictures not on display are taken in row order. The heading counts them all, but at most three
  // are listed, each as "i" plus seq-1 (seq 5 gives "i4").
  std::vector<const StoredPicture*> stored;
  for (const StoredPicture& row : pictures_.rows()) {
    if (!row.displayed) stored.push_back(&row);
  }
  if (!stored.empty()) {
    prompt += u"\nSTORED PICTURES (" + js_text::number_to_string(static_cast<double>(stored.size())) + u"; newest 3)\n";
    for (std::size_t i = 0; i < stored.size() && i < kListedPictures; ++i) {
      if (i != 0) prompt += u"\n";
      const std::u16string id = u"i" + js_text::utf8_to_utf16(std::to_string(stored[i]->seq - 1));
      prompt += id + u"=" + js_text::quote_js_string(std::u16string_view(stored[i]->summary).substr(0, kPictureSummaryUnits)) +
                u";do=display";
    }
    prompt += u"\n";
  }
  prompt += life_->lived_context(state, words);
  prompt += memory_->recall_for_prompt(words);
  return prompt;
}

const Conversation::PreparedTurn& Conversation::prepare_turn(const std::string& key, std::u16string_view words) {
  // A cached turn is returned even when the words differ from the ones it was built with.
  if (const auto found = prepared_turns_.find(key); found != prepared_turns_.end()) return found->second;
  PreparedTurn turn;
  turn.prepared_at = clock_;
  const WakeResult woken = rewrite_state_on_wake(prompt_state_block(), jar_mode_, uniform_draw(), false, u"");
  turn.sleep_decision = woken.outcome;
  turn.woken_state = woken.text;
  turn.prompt = build_prompt(woken.text, words);
  // The context slot follows the same rule as turn_context: jar mode and not away.
  turn.context_slot = jar_mode_ && !away_;
  turn.time_stamp = local_time_stamp();

  prepared_keys_.push_back(key);
  // The oldest keys are evicted past 8. The new key is never erased, because its turn is inserted
  // only after the loop.
  while (prepared_keys_.size() > kPreparedTurnKeys) {
    const std::string oldest = prepared_keys_.front();
    prepared_keys_.pop_front();
    if (oldest != key) prepared_turns_.erase(oldest);
  }
  return prepared_turns_.insert_or_assign(key, std::move(turn)).first->second;
}

// No context outside jar mode or while away. A heard note adds its request id and fraction as
// reference and weight.
std::optional<brain::TurnContext> Conversation::turn_context(std::u16string_view prompt) const {
  if (!jar_mode_ || away_) return std::nullopt;
  brain::TurnContext context;
  context.words = js_text::utf16_to_utf8(prompt);
  if (heard_note_) {
    context.reference = heard_note_->request_id;
    context.weight = heard_note_->fraction;
  }
  return context;
}

}  // namespace pimlet
