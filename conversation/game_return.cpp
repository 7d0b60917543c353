// The return from a game: the return record becomes the jar's return state, the souvenir picture and
// memories, and a greeting spoken once the jar is ready to listen; afterwards the words he said.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "life/prompt_state.h"
#include "life/reply_note.h"
#include "life/wake_state.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// The greeting is first tried 750 ms after queueing and retried every 250 ms while the jar is not
// ready. It is dropped once 60 s have passed since the record's time.
constexpr double kGreetingDelayMs = 750;
constexpr double kGreetingRecheckMs = 250;
constexpr double kGreetingLifeMs = 60000;
constexpr double kHumanReturnQuietMs = 60000;
// The return context stays valid for two minutes after the record's time.
constexpr double kReturnContextMs = 120000;
constexpr double kSoundQuietMs = 1000;
constexpr double kBalloonLifeMs = 3600000;
// At most eight dialogue lines are kept. Duplicates are judged by their first 600 units, and
// remembered lines are clipped to 1200 units.
constexpr std::size_t kDialogueKept = 8;
constexpr std::size_t kDialogueCompareUnits = 600;
constexpr std::size_t kRememberedUnits = 1200;
constexpr std::u16string_view kRecentHeader = u"RECENT SHARED CONVERSATION (before returning to the jar)\n";
constexpr std::u16string_view kOfficeHeader = u"CONVERSATION IN THE JAR BEFORE THE OFFICE VISIT\n";

// A missing or non-string member yields an empty string, so later comparisons such as mood ==
// "angry" simply fail instead of throwing.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<double> number_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// The object entries among the array's last eight, as {role, text}.
template <typename Line>
std::vector<Line> last_lines(const nlohmann::json& entries) {
  std::vector<Line> lines;
  // With eleven entries, first is 3 and indexes 3 to 10 are read. Entries that are not objects are
  // skipped, so fewer than eight lines may come back.
  const std::size_t first = entries.size() > kDialogueKept ? entries.size() - kDialogueKept : 0;
  for (std::size_t i = first; i < entries.size(); ++i) {
    const nlohmann::json& entry = entries[i];
    if (!entry.is_object()) continue;
    lines.push_back(Line{js_text::utf8_to_utf16(text_member(entry, "role")), js_text::utf8_to_utf16(text_member(entry, "text"))});
  }
  return lines;
}

template <typename Line>
std::u16string json_line(const Line& line) {
  nlohmann::json object = nlohmann::json::object();
  object["role"] = js_text::utf16_to_utf8(line.role);
  object["text"] = js_text::utf16_to_utf8(line.text);
  return js_text::utf8_to_utf16(object.dump()) + u"\n";
}

// substr clamps to the text's length, so a shorter text comes back whole.
std::u16string prefix_units(std::u16string_view text, std::size_t units) { return std::u16string(text.substr(0, units)); }

}  // namespace

// Only a greeting that is still queued is dropped; one already moved to greeting_in_progress_ is
// left alone.
void Conversation::clear_game_return() { queued_greeting_.reset(); }

void Conversation::return_from_game(const nlohmann::json& record, double now) {
  // An earlier queued greeting is discarded even when the new record turns out not to be an
  // object.
  clear_game_return();
  if (!record.is_object()) return;

  // This time, not now, anchors the quiet minute, the context expiry, the greeting's lifetime, the
  // balloon id and the personality evidence key.
  const double at = number_member(record, "at").value_or(now);
  game_return_.angry = text_member(record, "mood") == "angry";

  const auto trip = std::find_if(memory_->records.begin(), memory_->records.end(),
                                 [](const MemoryRecord& memory) { return memory.key == u"world:game:trip"; });
  if (trip != memory_->records.end()) {
    personality_.add_evidence(u"game:" + js_text::number_to_string(at), u"game", trip->text, clock_now(now));
    save_personality(false);
  }

  // The same minute keeps a returning human from being news and the human's words from being taken
  // for the return speech.
  human_return_quiet_until_ = game_return_.words_until = at + kHumanReturnQuietMs;
  // Returned, snap and whistle events queued before the return are erased, so they are not
  // reported after it.
  for (const std::u16string_view kind : {u"human.returned", u"sound.snap", u"sound.whistle"}) jar_events_.erase_key(kind);

  const std::string reason = text_member(record, "reason");
  const bool office = reason == "tallyhall";
  game_return_.after_betrayal = reason == "betrayal";
  double turns = 0;
  if (const std::optional<double> given = number_member(record, "returnTurns")) turns = std::trunc(*given);
  // The count is truncated and accepted only as 2 or 3, and never for the office visit. For
  // example, 2.7 gives 2, while 4 gives 0.
  return_turns_ = !office && (turns == 2 || turns == 3) ? static_cast<int>(turns) : 0;

  std::string context = text_member(record, "context");
  std::string prompt = text_member(record, "prompt");

  // The trophy is skipped for the office visit. An empty resources directory and an unreadable
  // file both become "trophy asset missing", and every failure here is reported as assistant_error
  // while the return carries on.
  if (text_member(record, "trophy") == "cinderlane-selfie" && !office) {
    try {
      const std::string bytes =
          config_.resources_dir.empty()
              ? std::string()
              : read_text_file(std::filesystem::path(config_.resources_dir) / "trophies" / "cinderlane-selfie.png");
      if (bytes.empty()) throw std::runtime_error("trophy asset missing");
      const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      const std::string id = pictures_.add_award("cinderlane-selfie", data, "image/png", catalog_wtext(3), catalog_wtext(4));
      context += "You brought home picture " + id + catalog_text(5);
      if (!game_return_.after_betrayal) {
        prompt += " Briefly react to your souvenir picture " + id + ", using a visible detail from its image observations.";
      } else {
        prompt += " The souvenir picture " + id + catalog_text(6);
      }
      memory_->remember_observation(u"Pimlet brought home Cinderlane trophy picture " + js_text::utf8_to_utf16(id) + catalog_wtext(7),
                                    std::u16string_view(u"game:cinderlane-trophy"));
      save_memories();
      save_images();
      send_images(now);
    } catch (const std::exception& error) {
      nlohmann::json message = nlohmann::json::object();
      message["type"] = "assistant_error";
      message["message"] = std::string("Cinderlane trophy could not be displayed: ") + error.what();
      send(std::move(message), now);
    }
  }

  if (office) {
    const std::string outcome = text_member(record, "outcome");
    // Because || binds tighter than ?:, the mood is playful when the visit ended in escape or its
    // style was playful, and quiet otherwise.
    return_remark_mood_ = outcome == "escaped" || text_member(record, "style") == "playful" ? u"playful" : u"quiet";
    game_return_.item = catalog_wtext(8) + js_text::utf8_to_utf16(context);
  } else {
    return_remark_mood_.clear();
    game_return_.item.reset();
  }
  // A return counts as plain only when it was neither angry nor carries an office item.
  game_return_.plain = !game_return_.angry && !game_return_.item;

  if (!context.empty()) {
    game_return_context_ = GameReturnContext{js_text::utf8_to_utf16(context), at + kReturnContextMs};
  } else {
    game_return_context_.reset();
  }

  // Only an array replaces the recent dialogue. An empty array clears both it and
  // return_dialogue_, while a missing key leaves both as they were.
  if (const auto dialogue = record.find("dialogue"); dialogue != record.end() && dialogue->is_array()) {
    recent_dialogue_.clear();
    for (DialogueLine& line : last_lines<DialogueLine>(*dialogue)) recent_dialogue_.push_back(std::move(line));
    return_dialogue_.clear();
    if (!recent_dialogue_.empty()) {
      return_dialogue_ = kRecentHeader;
      for (const DialogueLine& line : recent_dialogue_) return_dialogue_ += json_line(line);
    }
  }
  // Lines from before the game are prepended unless a recent line has the same role and the same
  // first 600 units. They are added in front of whatever return_dialogue_ already holds.
  if (const auto before = record.find("beforeGameDialogue"); before != record.end() && before->is_array()) {
    std::u16string block;
    for (const DialogueLine& line : last_lines<DialogueLine>(*before)) {
      const bool known = std::any_of(recent_dialogue_.begin(), recent_dialogue_.end(), [&](const DialogueLine& recent) {
        return recent.role == line.role && prefix_units(recent.text, kDialogueCompareUnits) == prefix_units(line.text, kDialogueCompareUnits);
      });
      if (!known) block += json_line(line);
    }
    if (!block.empty()) return_dialogue_ = std::u16string(kOfficeHeader) + block + catalog_wtext(9) + return_dialogue_;
  }

  // The balloon's id is derived from the record's time, and it expires one hour after the current
  // clock.
  if (office && text_member(record, "outcome") == "escaped") {
    nlohmann::json balloon = nlohmann::json::object();
    balloon["type"] = "office_balloon";
    balloon["id"] = "deskfern:" + js_text::utf16_to_utf8(js_text::number_to_string(at));
    balloon["expiresAt"] = clock_now(now) + kBalloonLifeMs;
    send(std::move(balloon), now);
  }

  const auto quiet = record.find("quiet");
  // Only a boolean true suppresses the greeting, and everything above has already been applied by
  // then.
  if (quiet != record.end() && quiet->is_boolean() && quiet->get<bool>()) {
    trace("[game_return] quiet; greeting suppressed");
    return;
  }
  // The queued message is the record itself, with context and prompt replaced by the versions
  // extended with the trophy text.
  nlohmann::json message = record;
  message["context"] = context;
  message["prompt"] = prompt;
  queued_greeting_ = QueuedGreeting{std::move(message), at, now + kGreetingDelayMs};
  trace("[game_return] queued visible=%d playing=%d turnOpen=%d suspended=%d", jar_visible_, page_playing_,
        voice_turn_open_, jar_suspended_);
}

void Conversation::game_return_tick(double now) {
  if (!queued_greeting_ || now < queued_greeting_->due) return;
  // The lifetime is measured from the record's time rather than from queueing, so a record that is
  // already a minute old expires at its first due check.
  if (now - queued_greeting_->at > kGreetingLifeMs) {
    trace("[game_return] expired visible=%d playing=%d turnOpen=%d suspended=%d restoring=%d active=%d pending=%d "
          "contemplation=%d asleep=%d",
          jar_visible_, page_playing_, voice_turn_open_, jar_suspended_, restoring_, active_reply_.has_value(),
          pending_turn_.has_value(), contemplating_, state_is_asleep(jar_state_));
    queued_greeting_.reset();
    return;
  }
  // Every condition must hold at once; otherwise the greeting is pushed back 250 ms and checked
  // again.
  const bool ready = jar_mode_ && !jar_state_.empty() && jar_visible_ && !jar_suspended_ && !restoring_ &&
                     brain_->loaded() && !brain_->running() && !active_reply_ && !pending_turn_ && !page_playing_ &&
                     !voice_turn_open_ && !contemplating_ && !state_is_asleep(jar_state_);
  if (!ready) {
    queued_greeting_->due = now + kGreetingRecheckMs;
    return;
  }
  // The explicit reset is needed because a moved-from std::optional still holds a value.
  greeting_in_progress_ = std::move(queued_greeting_);
  queued_greeting_.reset();
  const nlohmann::json& message = greeting_in_progress_->message;
  const std::string prompt = text_member(message, "prompt");
  // A non-empty prompt starts a brain reply; otherwise the record's text is spoken as scripted
  // speech in its given style.
  if (!prompt.empty()) {
    start_game_return_reply(js_text::utf8_to_utf16(prompt), now);
  } else {
    speak_scripted(js_text::utf8_to_utf16(text_member(message, "text")), js_text::utf8_to_utf16(text_member(message, "style")),
                   "game_return", now);
  }
}

void Conversation::start_game_return_reply(std::u16string_view prompt, double now) {
  // An active reply is interrupted as superseded before the appraisal is cancelled and a new
  // serial is taken.
  if (active_reply_) interrupt_reply("superseded", now);
  cancel_appraisal(now, false);

  ++reply_serial_;
  const std::string serial = std::to_string(reply_serial_);
  const std::string request_id = "native:" + serial;

  // The prompt is built from the wake rewrite of jar_state_, and jar_state_ itself is not modified
  // here.
  const std::u16string state = rewrite_state_on_wake(jar_state_, jar_mode_, 1.0, false, u"").text;
  const std::u16string context = build_prompt(state, prompt);
  const std::u16string line =
      event_turn_text(context, u"", js_text::utf8_to_utf16(local_time_stamp()), prompt, u"", false);
  ReplyPrompt reply_prompt;
  reply_prompt.last_line = return_words_;
  reply_prompt.returned_after_betrayal = game_return_.after_betrayal;
  reply_prompt.returned_angry = game_return_.angry;
  reply_prompt.returned_plain = game_return_.plain;
  reply_prompt.return_note = game_return_.item;
  const ReplyNote note = describe_jar_event(reply_prompt);
  // The line and suffix are kept on the object as well as copied into the chat request below.
  line_text_ = js_text::utf16_to_utf8(line);
  suffix_text_ = js_text::utf16_to_utf8(note.note);

  ResponseRequest request;
  request.key = js_text::utf8_to_utf16("native:game_return:" + serial);
  request.kind = 5;
  request.answers_human = 1;
  request.speechless = 0;
  request.no_actions = 1;
  brain::ChatRequest chat;
  chat.line = line_text_;
  chat.suffix = suffix_text_;
  chat.human = js_text::utf16_to_utf8(note.memory_context);
  chat.reference = request_id;
  chat.temperature = config_.temperature;
  chat.top_p = config_.top_p;
  chat.max_tokens = note.token_limit;
  chat.keep = note.persistent;
  chat.require_action = away_;

  std::optional<brain::Started> started = start_brain_reply(std::move(request), std::move(chat), request_id, now);
  // When the brain reply cannot start, no ActiveReply is recorded and greeting_in_progress_ is
  // left untouched.
  if (!started) return;
  ActiveReply reply;
  reply.brain_ticket = started->stream;
  reply.request_id = request_id;
  reply.source = "game_return";
  reply.request_time = now;
  // The reply is registered before it is announced, and the brain's first events are streamed only
  // after both.
  begin_reply(std::move(reply));
  announce_reply_start(now);
  stream_reply(started->events, now);
}

void Conversation::remember_return_words(const std::string& request_id, double now) {
  // Only the exchange belonging to this request is consumed, and clearing last_exchange_ ensures
  // it is processed once.
  if (!last_exchange_ || last_exchange_->request_id != request_id) return;
  const LastExchange spoken = std::move(*last_exchange_);
  last_exchange_.reset();

  // The countdown advances only on exchanges that carry human text. From 2, the first such
  // exchange leaves 1 and the second reaches 0, and the calm or angry flags are cleared on that
  // same exchange.
  if (return_turns_ > 0 && !spoken.human_text.empty()) return_turns_ = std::max(0, return_turns_ - 1);
  if (return_turns_ == 0) {
    // A reply carried the calm flag when it carried neither of the other two: calm is exactly that.
    if (!spoken.returned_angry && !spoken.returned_with_item) {
      game_return_.plain = false;
      game_return_.after_betrayal = false;
    }
    if (spoken.returned_angry) {
      game_return_.angry = false;
      game_return_.after_betrayal = false;
    }
  }
  // The office item is mentioned once: after a reply carried it, both the item and its remark mood
  // are cleared.
  if (spoken.returned_with_item && game_return_.item) {
    game_return_.item.reset();
    return_remark_mood_.clear();
  }

  // The human line goes in before the reply, both clipped to 1200 units, and the oldest lines are
  // dropped until eight remain.
  if (!spoken.human_text.empty()) recent_dialogue_.push_back({u"human", prefix_units(spoken.human_text, kRememberedUnits)});
  recent_dialogue_.push_back({u"dog", prefix_units(spoken.reply_text, kRememberedUnits)});
  while (recent_dialogue_.size() > kDialogueKept) recent_dialogue_.pop_front();

  // A return greeting silences sounds for one second and is stored both as the return words and as
  // a memory. A continuation updates the follow-up text, and a matching continuation with no time
  // yet gets its time stamped.
  if (spoken.source == "game_return") {
    sound_quiet_until_ = now + kSoundQuietMs;
    said_on_return_ = return_words_ = spoken.reply_text;
    memory_->remember_observation(u"On returning to his jar, Pimlet said: " + spoken.reply_text,
                                  std::u16string_view(u"game:return-voice"));
    save_memories();
  } else if (spoken.source == "continuation") {
    last_follow_up_ = return_words_ = spoken.reply_text;
  } else if (continuation_ && continuation_->request_id == request_id && continuation_->time < 0) {
    continuation_->time = now;
  }
}

}  // namespace pimlet
