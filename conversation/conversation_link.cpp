// The page link: attaching the jar page, the intake of voice and page messages, and sending.

#include <array>
#include <cstdarg>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "life/prompt_state.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

// The voice events the conversation handles, as JSON strings; anything else (audio levels, scores)
// is dropped before it costs a parse.
constexpr std::array<std::string_view, 13> kHandledVoiceEvents{
    "\"prefill_ready\"", "\"user_message\"", "\"turn_close\"", "\"barge_in\"", "\"turn_open\"",
    "\"partial\"",       "\"turn_pause\"",   "\"turn_resume\"", "\"turn_drop\"", "\"turn_reset\"",
    "\"turn_final_consumed\"", "\"sound_observed\"", "\"turn_silent\""};

}  // namespace

// Only the text sink is required; binary and backlog may be empty. It resets the playback flags,
// marks no turn close seen with -1, and sends model_info directly, without the "at" stamp that
// send adds, telling the page whether model kind 1 or 2 is loaded.
void Conversation::attach(TextSink text, BinarySink binary, BacklogQuery backlog) {
  if (!text) throw std::invalid_argument("conversation needs a send sink");
  text_sink_ = std::move(text);
  binary_sink_ = std::move(binary);
  backlog_query_ = std::move(backlog);
  page_playing_ = false;
  page_playback_reported_ = false;
  last_turn_close_ = -1;
  nlohmann::json info = nlohmann::json::object();
  info["smallerModel"] = config_.model_kind == 1 || config_.model_kind == 2;
  info["type"] = "model_info";
  text_sink_(info.dump());
}

void Conversation::detach(double now) {
  // The reply is interrupted while the sinks are still set.
  if (active_reply_) interrupt_reply("disconnected", now);
  barge_in_.reset();
  text_sink_ = nullptr;
  binary_sink_ = nullptr;
  backlog_query_ = nullptr;
}

// A cheap prefilter looks for any quoted name anywhere in the text, not just in the type field.
// Messages that pass are parsed without a catch here, unlike page messages.
void Conversation::on_voice_message(std::string_view json, double now) {
  bool handled = false;
  for (const std::string_view name : kHandledVoiceEvents) {
    if (json.find(name) != std::string_view::npos) {
      handled = true;
      break;
    }
  }
  if (!handled) return;
  handle_turn_message(parse_json<nlohmann::json>(json), now);
}

// Unparseable or non-object text returns false, so the voice endpoint receives it instead.
bool Conversation::on_page_message(std::string_view json, double now) {
  nlohmann::json message;
  try {
    message = parse_json<nlohmann::json>(json);
  } catch (const JsonParseError&) {
    return false;
  }
  if (!message.is_object()) return false;
  return handle_page_message(message, now);
}

bool Conversation::asleep() const { return state_is_asleep(jar_state_); }

// Messages are silently dropped while no page is attached, and each one sent is stamped with its
// time in "at".
void Conversation::send(nlohmann::json message, double now) {
  if (!text_sink_) return;
  message["at"] = now;
  text_sink_(message.dump());
}

// Ignores its format and arguments.
void Conversation::trace(const char* /*format*/, ...) {}

}  // namespace pimlet
