// Saying a given text without the brain: the page's "speak", the greeting after a game and the
// continuation the brain decided on. It is a reply like any other for the page and the speech output.

#include <array>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/speech_chunks.h"
#include "life/emotion_words.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Added to the reply serial to form the speech reply id, e.g. serial 7 gives 1000007. finish_reply
// stops the scripted speech with the same offset, kScriptedSpeechOffset.
constexpr std::uint64_t kScriptedSpeechIds = 1000000;
// Limits for split_speech_chunks; a zero in any of them would make it throw.
constexpr SpeechChunkLimits kScriptedChunks{170, 9, 4};
// A style in this list is used as given; any other style falls back to a mood chosen from
// emotions_.
constexpr std::array<std::u16string_view, 6> kScriptedStyles = {u"neutral", u"angry", u"annoyed",
                                                                u"happy",   u"playful", u"quiet"};

}  // namespace

void Conversation::speak_scripted(std::u16string_view text, std::u16string_view style, std::string_view source,
                                  double now) {
  // A continuation is dropped while busy, and nothing at all is said while contemplating_ is set.
  if ((source == "continuation" && busy()) || contemplating_) return;
  // The greeting after a game never interrupts: it is only said in visible, unsuspended jar mode
  // with no reply or voice turn open.
  if (source == "game_return" &&
      (!jar_mode_ || !jar_visible_ || jar_suspended_ || active_reply_ || voice_turn_open_)) {
    return;
  }
  // Any other source supersedes the reply in flight, which is interrupted before the new reply
  // takes its place.
  barge_in_.reset();
  if (active_reply_) interrupt_reply("superseded", now);

  // One serial numbers the request id (e.g. "native:7"), the page's audioSerial and the speech id.
  const std::uint64_t serial = ++reply_serial_;
  ++counts_.scripted_replies;
  const std::string request_id = "native:" + std::to_string(serial);
  std::u16string mood;
  if (std::find(kScriptedStyles.begin(), kScriptedStyles.end(), style) != kScriptedStyles.end()) {
    mood = std::u16string(style);
  } else {
    mood = emotions_ ? choose_mood(*emotions_, mood_) : u"neutral";
  }

  ActiveReply reply;
  reply.request_id = request_id;
  reply.source = std::string(source);
  reply.scripted = true;
  reply.scripted_text = std::u16string(text);
  // final_seen is set at once because no brain stream follows, so finish_reply can close the reply
  // once its audio has played.
  reply.final_seen = true;
  reply.request_time = now;
  reply.brain_ticket = 0;
  pocket::Policy::Options speech_style;
  speech_style.mood = js_text::utf16_to_utf8(mood);
  reply.style = speech_style;
  mood_ = mood;
  active_reply_ = std::move(reply);
  // Resetting the playback flags makes finish_reply wait for this reply's own playback report.
  page_playing_ = false;
  page_playback_reported_ = false;

  nlohmann::json start = {{"type", "assistant_start"},
                          {"requestId", request_id},
                          {"scripted", source == "scripted"},
                          {"source", source},
                          {"audioSerial", serial}};
  if (binary_sink_) start["audioBinary"] = true;
  send(std::move(start), now);
  // Sources other than "scripted" also send the page the whole text as a single delta.
  if (source != "scripted") {
    const std::string utf8 = js_text::utf16_to_utf8(text);
    send({{"type", "assistant_delta"}, {"requestId", request_id}, {"source", source}, {"text", utf8}, {"delta", utf8}},
         now);
  }

  std::vector<std::u16string_view> chunks;
  if (source == "game_return") {
    chunks.push_back(text);
  } else {
    // The split uses final true, so no text is left over, and first false, so no early break is
    // taken.
    chunks = split_speech_chunks(text, true, false, kScriptedChunks).chunks;
  }
  const std::uint64_t speech_id = serial + kScriptedSpeechIds;
  ResponseItem begin;
  begin.kind = ResponseItem::started;
  begin.reply_id = speech_id;
  feed_speech(begin);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ResponseItem segment;
    segment.kind = ResponseItem::speech;
    segment.reply_id = speech_id;
    segment.index = i;
    segment.text = std::u16string(chunks[i]);
    feed_speech(segment);
  }
  // active_reply_ is checked again because feed_speech runs in between. Sizing the segments lets
  // send_tts_audio count samples by segment index.
  if (active_reply_) active_reply_->segments.resize(chunks.size());
}

}  // namespace pimlet
