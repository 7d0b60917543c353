/*
 * Runs one chat turn of the session from start to finish. chat checks the options, interrupts
 * other work, takes the session lock and cleans every outside text into the body.
 * prepare_chat_prompt then decodes the framed prompt from the best cached prefix, generate_reply
 * streams the reply through the callback, and commit_chat adds the turn to the history and to the
 * cache. A ChatRun carries the request, keys, texts and reply from step to step. When the prompt
 * plus its reply budget does not fit, recover_capacity reinstalls a shorter history once, and the
 * prompt is prepared again.
 */
#include "brain/session/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "brain/generation/mtp_generation.h"
#include "brain/generation/target_generation.h"
#include "brain/model/text_model.h"
#include "brain/runtime/runtime_log.h"
#include "brain/session/game_text_rules.h"
#include "brain/session/history_text.h"
#include "brain/session/outside_text.h"
#include "brain/session/prompt_framing.h"
#include "conversation/reply_rules.h"
#include "platform/steady_clock.h"
#include "text/native_rules.h"

namespace pimlet::llama {
namespace {

// The base text asks for a delivery token only when it carries this sentence word for word.
constexpr std::string_view delivery_sentence = "Start every reply with exactly one delivery token:";
// Appended to a reply that has no action marker when an action is required, so such a reply always
// ends with an action line.
constexpr std::string_view missing_action = "\nACT:N:-";
// Extra text is used only when its encoding, with the leading blank line, takes 1 to 24 tokens.
constexpr std::uint64_t max_lead_tokens = 24;
// Tokens added to the reply budget on top of the human text and max_tokens.
constexpr std::uint64_t reply_budget_margin = 16;
constexpr std::size_t max_recovery_turns = 10;

// Two 32-bit draws from the device: the first is shifted into the high half and the second is
// XORed into the low half.
std::uint64_t fresh_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Builds keys such as "t0" and "t1". A kept chat appends "p" for the prompt of turn n+1.
std::string turn_key(std::size_t n) { return "t" + std::to_string(n); }

// "do=sit,wag_tail" lists in the caller's texts name the action kinds the grammar accepts besides its
// letters, in the order first seen.
std::vector<std::string> collect_action_words(std::string_view text) {
  // Group 1 captures the comma-separated list after "do=". Each name is a lower-case letter
  // followed by lower-case letters, digits or underscores.
  static const NativeRule pattern(-1, "do=([a-z][a-z0-9_]*(?:,[a-z][a-z0-9_]*)*)", false);
  std::vector<std::string> words;
  std::set<std::string, std::less<>> seen;
  std::size_t at = 0;
  while (at <= text.size()) {
    const NativeMatch match = pattern.find(text, at);
    if (!match.matched) break;
    const auto [begin, end] = match.groups[1];
    std::string_view list = text.substr(begin, end - begin);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view name = list.substr(0, comma);
      // The set drops repeats, so "do=sit,wag ... do=sit" yields sit, wag.
      if (seen.insert(std::string(name)).second) words.emplace_back(name);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // Moves past the match, and at least one byte past its start, so a match cannot be found again
    // at the same place.
    at = std::max(match.groups[0].second, match.groups[0].first + 1);
  }
  return words;
}

}  // namespace

// Everything one chat turn carries from step to step.
struct Session::ChatRun {
  // Holds references to the request and the callback, so a ChatRun must not outlive the chat call
  // that made it.
  ChatRun(const Chat& chat, const ChatCallback& receiver) : request(chat), callback(receiver) {}

  const Chat& request;
  const ChatCallback& callback;
  Reply reply;
  GenerationStats stats;
  std::string chat_key;
  std::string block_key;
  bool live = false;
  bool keep = true;
  bool recovered = false;
  std::string words_body;  // the body before the suffix is added
  std::string body;
  std::string suffix;
  std::string human;
  std::uint64_t budget = 0;
  std::string framed;
  std::string match;
  // Set when the prompt was handed over by extend rather than stored under the chat key.
  std::optional<PrefixCache::Extension> extension;
  // The prefilled-token count at the start, so commit_chat can report only the tokens this chat
  // added.
  std::uint64_t prefilled_before = 0;
};

// A false answer from the callback raises cancel_, which the generator checks between steps.
// Without a callback, the chat always goes on.
bool Session::emit(ChatRun& run, Event event, std::string_view text) {
  if (!run.callback) return true;
  const bool go_on = run.callback(event, text, run.reply);
  if (!go_on) cancel_.store(true);
  return go_on;
}

std::optional<GenerationStats> Session::last_chat_stats() {
  std::lock_guard<std::mutex> hold(stats_lock_);
  return last_chat_stats_;
}

Session::Reply Session::chat(const Chat& request, const ChatCallback& callback) {
  // Checked before anything changes, so a bad request leaves the session untouched.
  if (!std::isfinite(request.temperature) || request.max_tokens > max_reply_tokens)
    throw std::invalid_argument("Invalid chat options");

  // Interrupts first, so running work gives way before the lock is taken.
  interrupt();
  std::unique_lock<std::mutex> hold(lock_);
  chat_.store(1);
  cancel_.store(false);
  // The pins from before the chat, kept so an unkept chat can pin them together with everything
  // now present.
  const PrefixCache::KeySet pinned_before = cache_.pinned();

  ChatRun run{request, callback};
  run.keep = request.keep;
  run.prefilled_before = prefilled_tokens_;

  // Whatever happens, the model is left empty, an ephemeral prompt is gone and the flags are down.
  struct CleanUp {
    Session& session;
    ChatRun& run;
    // Runs on every exit from chat, normal or thrown, and after the return value is built.
    ~CleanUp() {
      try {
        session.model_.clear();
      } catch (...) {
        // The next user of the model clears it again.
      }
      // An unkept chat's "ephemeral" entry is erased, and pin_keys replaces the wide pin set made
      // below.
      if (!run.keep) {
        session.cache_.erase(run.chat_key);
        try {
          session.pin_keys();
        } catch (...) {
          // pin_keys only fails for keys the session never makes.
        }
      }
      session.chat_.store(0);
      session.cancel_.store(false);
    }
  } clean_up{*this, run};

  const std::size_t n = turns_.size();
  // With n committed turns, a kept chat is stored as "t(n+1)p"; for example, 3 turns give "t4p".
  run.chat_key = run.keep ? turn_key(n + 1) + "p" : std::string("ephemeral");
  run.block_key = block_key();
  run.stats.label = run.chat_key;
  run.stats.start_stamp = platform::steady_ns();
  // Live framing needs context text, context mode 0, and no no_live request.
  run.live = request.has_context && context_mode_ == 0 && !request.no_live;

  // Every outside text is cleaned of special-token text before it can reach the prompt.
  if (run.live) {
    // The heard part of the previous reply is applied before this turn's state block is rendered.
    if (request.heard) run.reply.amended = amend_last_reply(request.heard->reference, request.heard->weight);
    StateBlock state = render_state(request.context_words);
    run.reply.rolled = state.shed;
    run.reply.state_reason = std::move(state.reason);
    // The state and update texts keep their white space at the ends, because drop_special_text
    // leaves it; the user's line is also trimmed.
    run.words_body =
        drop_special_text(state.state) + drop_special_text(state.updates) + clean_outside_text(request.line);
  } else {
    run.words_body = clean_outside_text(request.has_context ? request.context_words + request.line : request.line);
  }

  // The suffix is cut to max_suffix code points before it is cleaned, and the human text to
  // max_human below.
  run.suffix = drop_special_text(first_code_points(request.suffix, max_suffix));
  run.human = clean_outside_text(first_code_points(request.human, max_human));
  // Short extra text (at most 64 bytes and under 11 words) is appended to the suffix after a blank
  // line and to the human text after a line break. Its token count becomes lead_tokens.
  if (const std::string extra = clean_outside_text(request.extra); !extra.empty() && is_short_prefix(extra)) {
    const std::uint64_t count = tokenizer_.encode("\n\n" + extra).size();
    if (count >= 1 && count <= max_lead_tokens) {
      run.reply.lead_tokens = count;
      run.suffix = run.suffix.empty() ? extra : run.suffix + "\n\n" + extra;
      run.human = clean_outside_text(run.human + "\n" + extra);
    }
  }
  // Human tokens plus max_tokens (a negative counts as 0) plus 16. For example, 40 human tokens
  // and max_tokens 200 give 256, the room the prompt must leave.
  run.budget = (run.human.empty() ? 0 : tokenizer_.encode(run.human).size()) +
               static_cast<std::uint64_t>(std::max<std::int32_t>(request.max_tokens, 0)) + reply_budget_margin;

  // Pins every key present now, the earlier pins and "ephemeral", while the throwaway prompt is
  // decoded.
  if (!run.keep) {
    PrefixCache::KeySet pins = cache_.keys();
    pins.insert(pinned_before.begin(), pinned_before.end());
    pins.insert("ephemeral");
    cache_.set_pinned(pins);
  }

  try {
    prepare_chat_prompt(run);
  } catch (const PrefixCache::Capacity&) {
    // An unkept chat never reshapes the history, so its Capacity error goes straight to the
    // caller.
    if (!run.keep) throw;
    recover_capacity(run);
    prepare_chat_prompt(run);  // a second Capacity goes to the caller
  }

  emit(run, Event::started, {});
  if (run.recovered) emit(run, Event::reinstalled, {});

  generate_reply(run);

  // Read before the withhold test, so a stop by the callback or by another thread marks the reply
  // cancelled.
  run.reply.cancelled = cancel_.load();
  const bool game = context_mode_ != 0;
  // clean_chat_reply decides whether the reply is withheld. A game chat can also be rejected after
  // its say line is repaired, and in mode 2 after it is rewritten as well.
  bool withheld = !run.reply.cancelled && clean_chat_reply(run.reply.text);
  if (!withheld && game) {
    const std::string ruled = repair_say_line(run.reply.text);
    withheld = game_reply_rejected(context_mode_ == 2 ? rewrite_game_reply(ruled, 2) : ruled);
  }
  run.reply.withheld = withheld;
  emit(run, Event::done, {});

  // A withheld or unkept reply leaves the history unchanged and erases its prompt entry.
  if (withheld || !run.keep) {
    cache_.erase(run.chat_key);
    return std::move(run.reply);
  }
  commit_chat(run);
  return std::move(run.reply);
}

void Session::prepare_chat_prompt(ChatRun& run) {
  const Chat& request = run.request;
  run.body = run.words_body;
  if (!run.suffix.empty()) run.body.append("\n\n").append(run.suffix);
  // no_live is passed as the action argument; generate_reply gives the generator the same action
  // opener as its prefix.
  run.framed = frame_prompt(prompt_text_, run.body, request.no_live);
  // The match text uses the literal user opener, the same one typing and block texts are built
  // with, so their entries can cover it.
  run.match = prompt_text_ + std::string(plain_user_open) + run.body;
  run.extension.reset();
  run.reply.from_typing = false;

  std::vector<std::string> candidates;
  // The typing prefill is tried before the typing block, and only the first key that covers the
  // match is used.
  for (const std::string& key : {typing_key_, run.block_key})
    if (!key.empty() && cache_.covers(key, run.match)) candidates.push_back(key);

  auto record = [&](const PrefixCache::Result& result) {
    run.reply.prefill = {result.prefix, result.reused};
    run.reply.prefill_tokens = result.decoded;
    add_prefilled(result);
  };
  auto record_extension = [&](PrefixCache::Extension extension) {
    run.reply.prefill = {extension.counts.prefix, extension.counts.reused};
    run.reply.prefill_tokens = extension.counts.decoded;
    run.extension = std::move(extension);
  };

  // A kept live chat stores its prompt under the chat key with prefill. Other chats use extend,
  // which hands the prompt over as an Extension for generate_reply.
  if (run.live && run.keep) {
    if (!candidates.empty()) {
      try {
        record(cache_.prefill(run.chat_key, run.framed, candidates.front(), true, {}, {}, run.budget));
        run.reply.from_typing = true;
        return;
      } catch (const PrefixCache::Capacity&) {
        // Capacity goes back to chat, which may recover from it; only a tokenizing mismatch falls
        // back to the current prompt.
        throw;
      } catch (const std::invalid_argument&) {
        // The prefix no longer tokenizes the same way: decode from the current prompt instead.
      }
    }
    record(cache_.prefill(run.chat_key, run.framed, current_key_, false, {}, {}, run.budget));
    return;
  }

  if (!candidates.empty()) {
    try {
      record_extension(cache_.extend(run.chat_key, run.framed, candidates.front(), run.keep, run.budget));
      run.reply.from_typing = true;
      return;
    } catch (const PrefixCache::Capacity&) {
      throw;
    } catch (const std::invalid_argument&) {
      // As above: the current prompt is the safe base.
    }
  }
  // Without a current key, the prompt is decoded from nothing.
  if (!current_key_.empty()) {
    record_extension(cache_.extend(run.chat_key, run.framed, current_key_, false, run.budget));
  } else {
    record(cache_.prefill(run.chat_key, run.framed, {}, false, {}, {}, run.budget));
  }
}

// The history no longer leaves room for this prompt and its reply: keep as many of the last turns
// (at most ten) as fit, without the state block in front of the words.
void Session::recover_capacity(ChatRun& run) {
  const Chat& request = run.request;
  // The state block is dropped, and the words are rebuilt from the context words and the line
  // alone.
  if (run.live) run.words_body = clean_outside_text(request.context_words + request.line);
  std::string test_body = run.words_body;
  if (!run.suffix.empty()) test_body.append("\n\n").append(run.suffix);

  const std::string framed = framed_base(base_text_);
  // The system text is kept only if the current prompt already starts with it.
  const bool with_system = prompt_text_.starts_with(framed);
  const std::string start = with_system ? framed : std::string(bare_start);
  const auto capacity = static_cast<std::uint64_t>(std::max<std::int32_t>(model_.capacity(), 0));
  auto fits = [&](const std::string& head) {
    const std::uint64_t tokens = tokenizer_.encode(frame_prompt(head, test_body, request.no_live)).size();
    // The prompt tokens plus the budget must not exceed the capacity. The first test guarantees
    // the subtraction cannot wrap.
    return tokens <= capacity && run.budget <= capacity - tokens;
  };
  // If the prompt does not fit even with no history, Capacity goes to chat's caller.
  if (!fits(start)) throw PrefixCache::Capacity();

  // Tries the last min(10, keep_turns, history size) turns and drops the oldest one each time they
  // do not fit. With 7 turns it tries 7, 6 and so on, and may end at 0.
  std::size_t count = std::min<std::size_t>({max_recovery_turns, static_cast<std::size_t>(keep_turns_), turns_.size()});
  while (count > 0) {
    std::string head = start;
    for (std::size_t i = turns_.size() - count; i < turns_.size(); ++i) head = frame_turn(head, turns_[i]);
    if (fits(head)) break;
    --count;
  }
  // reinstall changes the history length, so the keys below are made again from the new turn
  // count.
  reinstall(static_cast<std::int32_t>(count), with_system, std::nullopt);
  run.reply.turns_after_shed = count;
  run.recovered = true;

  // The keys name the turn the history now leads to.
  const std::size_t n = turns_.size();
  run.chat_key = turn_key(n + 1) + "p";
  run.block_key = block_key();
  run.stats.label = run.chat_key;
}

void Session::generate_reply(ChatRun& run) {
  const Chat& request = run.request;
  GenerationAdmission admission{
      .model = &model_,
      .policy = &policy_,
      .tokenizer = tokenizer_,
      .end_tokens = end_tokens_,
      .token_limit = std::max<std::int32_t>(request.max_tokens, 0),
      .temperature = request.temperature,
      .delivery = base_text_.find(delivery_sentence) != std::string::npos,
      .seed = request.seed ? *request.seed : fresh_seed(),
      .prefix = request.no_live ? std::string(prompt_separators().action_open) : std::string(),
      .game_kind = context_mode_,
      .stats = &run.stats,
  };
  if (context_mode_ == 0) {
    // With no "HUMAN" in the body, npos keeps the whole body; action words come from the context
    // words, the body before HUMAN, and the suffix.
    const std::size_t human_at = run.words_body.find("HUMAN");
    const std::string_view before_human = std::string_view(run.words_body).substr(0, human_at);
    admission.action_words = collect_action_words(request.context_words + std::string(before_human) + run.suffix);
  }

  std::unique_ptr<Generator> generator;
  // A drafter, when there is one, selects MtpGeneration; otherwise TargetGeneration runs on the
  // target model alone.
  if (drafter_ != nullptr) {
    generator = std::make_unique<MtpGeneration>(std::move(admission), *drafter_);
  } else {
    generator = std::make_unique<TargetGeneration>(std::move(admission));
  }

  auto deliver = [&](const std::string& piece) {
    if (piece.empty()) return;
    run.reply.text += piece;
    emit(run, Event::text, piece);
  };
  if (run.extension) {
    deliver(generator->start(run.extension->snapshot, run.extension->tokens));
  } else {
    // Without an extension, the prompt's snapshot and tokens are read back from the cache under
    // the chat key.
    PrefixCache::Resume resume = cache_.prepare(run.chat_key, !(run.live && run.keep));
    deliver(generator->start(std::move(resume.snapshot), resume.tokens));
  }
  while (!generator->stream().finished()) deliver(generator->step(&cancel_));
  deliver(generator->finish());
  run.reply.tokens = generator->stream().tokens().size();
  // For example, a 500-token prompt and a 30-token reply give 531.
  run.reply.end = run.reply.prefill.first + run.reply.tokens + 1;

  const GenerationStats& stats = run.stats;
  const std::uint64_t tokens = run.reply.tokens;
  // The rates divide by tokens minus one. For example, 11 tokens over 200 ms of decoding give 20
  // ms/tok and 50 tok/s.
  const double per_token = tokens >= 2 ? stats.decode_ms / static_cast<double>(tokens - 1) : 0.0;
  const double per_second =
      stats.decode_ms > 0 ? static_cast<double>(tokens >= 2 ? tokens - 1 : 0) * 1000.0 / stats.decode_ms : 0.0;
  const double sample = tokens != 0 ? stats.sample_us / static_cast<double>(tokens) : 0.0;
  char line[640];
  std::snprintf(line, sizeof line,
                "[llama] chat %s restore=%.2fms(%s) prefill=%zutok/%.1fms%s start=%.1fms tail=%.1fms first=%.1fms "
                "word9=%.0fms tokens=%zu decode=%.2fms/tok (%.1f tok/s) sample=%.0fus/tok%s%s%s%s",
                stats.label.c_str(), stats.restore_ms, stats.restored_from_host ? "host" : "resident",
                static_cast<std::size_t>(run.reply.prefill_tokens), stats.prefill_ms,
                run.reply.from_typing ? " from_typing" : "", stats.start_ms, stats.last_ms, stats.first_ms,
                stats.word9_ms, static_cast<std::size_t>(tokens), per_token, per_second, sample,
                run.live ? " live" : "", run.reply.rolled ? " rolled" : "", run.reply.amended ? " amended" : "",
                cancel_.load() ? " cancelled" : "");
  log_line(line);
  {
    // Copied under its own lock, so last_chat_stats can be read without the session lock.
    std::lock_guard<std::mutex> hold(stats_lock_);
    last_chat_stats_ = stats;
  }

  const bool game = context_mode_ != 0;
  // Only an action request that requires an action, or any game chat, gets the filler, and only if
  // it was not cancelled, not withheld, and has no marker.
  if (request.action && (request.require_action || game) && !cancel_.load() && !clean_chat_reply(run.reply.text) &&
      !has_action_marker(run.reply.text)) {
    deliver(std::string(missing_action));
  }
}

void Session::commit_chat(ChatRun& run) {
  const Chat& request = run.request;
  const bool cancelled = run.reply.cancelled;
  // The turn is built from the body with its suffix, not from words_body.
  HistoryTurn turn = make_history_turn(run.body, run.reply.text, run.human, cancelled);
  if (context_mode_ != 0 && !cancelled) {
    // A game reply is cut at rule 2, repaired and rewritten for its mode, then cleaned for the
    // history with rule 13 applied before and after.
    std::string reply = rewrite_game_reply(repair_say_line(cut_at_native_rule2(run.reply.text)), context_mode_);
    turn.reply = strip_native_rule_13(clean_reply_for_history(strip_native_rule_13(reply)));
  }

  // Typing and block entries were built for the prompt that this turn replaces; each one erased is
  // counted.
  for (const std::string& key : {run.block_key, typing_key_})
    if (!key.empty() && cache_.erase(key)) ++dropped_after_chats_;
  typing_key_.clear();
  const std::string new_key = turn_key(turns_.size() + 1);

  if (run.live) {
    // The first live turn records where the live span starts: its key, prompt and token length.
    if (live_.turns == 0) {
      live_.start_key = current_key_;
      live_.start_prompt = prompt_text_;
      live_.start_tokens = cache_.length(current_key_);
    }
    // The previous live chat's prompt entry is dropped; this chat's entry stays and becomes
    // live_.chat_key.
    drop_key(live_.chat_key);
    std::string text = close_model_turn(run.framed, turn.reply);
    // The closed turn is decoded on top of this chat's prompt entry, so only the reply and the
    // closer are new.
    const PrefixCache::Result result = cache_.prefill(new_key, text, run.chat_key, false);
    add_prefilled(result);
    run.reply.commit = {result.prefix, result.reused};
    run.reply.commit_tokens = result.decoded;
    // The live span's start entry is kept; any other previous entry is erased.
    if (current_key_ != live_.start_key) cache_.erase(current_key_);
    prompt_text_ = std::move(text);
    current_key_ = new_key;
    live_.chat_key = run.chat_key;
    live_.chat_prompt = run.framed;
    live_.reframe = false;
    live_.context_words = request.context_words;
    live_.rendered_state.clear();
    live_.reply_reference = request.reference;
    live_.live_reply = turn.reply;
    live_.amended = false;
    ++live_.turns;
    turns_.push_back(std::move(turn));
    pin_keys();
  } else {
    // A turn that is not live is decoded from the current prompt instead, so the chat's prompt
    // entry is no longer needed.
    cache_.erase(run.chat_key);
    // Earlier live turns are shed to words before this turn is added; rolled reports whether that
    // happened.
    if (live_.turns != 0) run.reply.rolled = shed_history();
    if (live_.chat_key != current_key_) drop_key(live_.chat_key);
    clear_live();
    std::string text = frame_turn(prompt_text_, turn);
    // The base entry goes only once the new one is saved: a failed decode must leave the current key
    // naming an entry, or every later request of the session would fail.
    std::optional<PrefixCache::Result> result;
    std::exception_ptr failure;
    try {
      result = cache_.prefill(new_key, text, current_key_, false);
    } catch (...) {
      failure = std::current_exception();
    }
    if (result) {
      add_prefilled(*result);
      run.reply.commit = {result->prefix, result->reused};
      run.reply.commit_tokens = result->decoded;
      // "sys" stays, as the start of every prompt that has the system text.
      if (current_key_ != "sys") cache_.erase(current_key_);
      prompt_text_ = std::move(text);
      current_key_ = new_key;
      turns_.push_back(std::move(turn));
      // Only the base and the new turn's entry stay pinned.
      cache_.set_pinned({"sys", new_key});
    } else {
      // The user heard this turn, so it stays in the history: the prompt is built again from the start
      // with it. When even that fails, the session stays at the prompt before the turn.
      const std::uint64_t before = prefilled_tokens_;
      const std::string old_key = current_key_;
      try {
        model_.clear();
        std::vector<HistoryTurn> with_turn = turns_;
        with_turn.push_back(std::move(turn));
        // If this rebuild also throws, the first decode error is rethrown, not the rebuild's.
        install_base(true, std::move(with_turn));
      } catch (...) {
        std::rethrow_exception(failure);
      }
      if (old_key != current_key_) drop_key(old_key);
      // Everything was decoded afresh, so no tokens count as reused.
      run.reply.commit = {cache_.length(current_key_), 0};
      run.reply.commit_tokens = prefilled_tokens_ - before;
    }
  }

  run.reply.committed = true;
  check_memory();
  emit(run, Event::committed, {});

  // Past keep plus slack turns, the history is cut back to keep_turns. With keep 24 and slack 8,
  // this happens at the 33rd turn.
  if (turns_.size() > static_cast<std::size_t>(keep_turns_) + static_cast<std::size_t>(slack_turns_)) {
    reinstall(keep_turns_, true, std::nullopt);
    run.reply.turns_after_shed = turns_.size();
    emit(run, Event::reinstalled, {});
  }

  run.reply.live_turns = live_.turns;
  // Live tokens are the current length minus the length where the span started, or 0 with no live
  // turns.
  run.reply.live_tokens = live_.turns != 0 ? cache_.length(current_key_) - live_.start_tokens : 0;
  run.reply.added_tokens = prefilled_tokens_ - run.prefilled_before;
}

}  // namespace pimlet::llama
