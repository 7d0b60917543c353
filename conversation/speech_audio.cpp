// The synthesised speech to the page: binary frames, or "tts_audio" messages without a binary
// channel, and the held speech of a game visit.

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"

namespace pimlet {
namespace {

// Frame header layout: byte 0 is 1, byte 1 holds flags, bytes 2 and 3 stay zero, then serial,
// segment and sample rate as little-endian u32 at offsets 4, 8 and 12.
constexpr std::size_t kFrameHeader = 16;
constexpr std::uint32_t kSampleRate = 24000;
// Caps how many held chunks one drain_speech call replays, so a long held game speech goes out
// over several calls.
constexpr std::size_t kHeldChunksPerDrain = 16;

pocket::Policy::Options neutral_style() {
  pocket::Policy::Options style;
  style.mood = "neutral";
  return style;
}

// Builds the page message for a synthesis failure: "TTS: " plus what() for std::exception, and
// "TTS failed" for a null pointer or any other thrown type.
std::string failure_message(const std::exception_ptr& error) {
  if (!error) return "TTS failed";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return std::string("TTS: ") + failure.what();
  } catch (...) {
    return "TTS failed";
  }
}

// Used when there is no binary channel. The samples are base64 encoded, and append is false only
// for a speech's first chunk.
nlohmann::json tts_audio(const std::string& request_id, std::uint64_t segment, bool append,
                         const std::vector<std::int16_t>& samples) {
  nlohmann::json audio = nlohmann::json::object();
  audio["type"] = "tts_audio";
  audio["encoding"] = "pcm_s16le";
  audio["sampleRate"] = kSampleRate;
  audio["requestId"] = request_id;
  audio["segment"] = segment;
  audio["append"] = append;
  audio["audio"] = base64_encode(samples.data(), samples.size());
  return audio;
}

}  // namespace

// Writes value little-endian into four bytes that the buffer must already hold; 24000 (0x5DC0)
// becomes C0 5D 00 00.
void store_u32_le(std::string& buffer, std::size_t position, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) buffer[position + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// frame_ is reused for every frame and resized to 16 bytes plus 2 per sample. Serial and segment
// are cut to 32 bits. Samples are written as 16-bit two's-complement little-endian, so -1 becomes
// FF FF.
void Conversation::send_frame(std::uint8_t flags, std::uint64_t serial, std::uint64_t segment,
                              const std::vector<std::int16_t>& samples) {
  frame_.assign(kFrameHeader + 2 * samples.size(), '\0');
  frame_[0] = 1;
  frame_[1] = static_cast<char>(flags);
  store_u32_le(frame_, 4, static_cast<std::uint32_t>(serial));
  store_u32_le(frame_, 8, static_cast<std::uint32_t>(segment));
  store_u32_le(frame_, 12, kSampleRate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    frame_[kFrameHeader + 2 * i] = static_cast<char>(value & 0xff);
    frame_[kFrameHeader + 2 * i + 1] = static_cast<char>(value >> 8);
  }
  binary_sink_(frame_);
}

void Conversation::drain_speech(double now) {
  // While the page's backlog exceeds the limit, nothing is sent or fed during this call.
  if (backlog_query_ && backlog_query_() > config_.page_backlog_limit) return;

  // Held game speech is replayed only once holding has ended and its end has been seen. After the
  // last chunk, the end event follows, so the game hears speech_ended after all its audio.
  if (game_speech_.active && !held_speech_.holding && held_speech_.finished) {
    for (std::size_t sent = 0; sent < kHeldChunksPerDrain && !held_speech_.chunks.empty(); ++sent) {
      SpeechEvent audio;
      audio.kind = SpeechEvent::audio;
      audio.response_id = game_speech_.response_id;
      audio.samples = std::move(held_speech_.chunks.front());
      held_speech_.chunks.pop_front();
      send_tts_audio(audio, now);
    }
    if (held_speech_.chunks.empty()) {
      held_speech_.clear();
      SpeechEvent end;
      end.kind = SpeechEvent::end;
      end.response_id = game_speech_.response_id;
      send_tts_audio(end, now);
    }
  }

  // Events the synthesiser has produced are routed by send_tts_audio.
  speech_->drain([this, now](SpeechEvent& event) { send_tts_audio(event, now); });

  // Queued reply items are fed in order with the active reply's style, or neutral if there is
  // none. Feeding stops at the first busy answer so the order is kept.
  while (!speech_waiting_.empty()) {
    const pocket::Policy::Options style = active_reply_ && active_reply_->style ? *active_reply_->style : neutral_style();
    if (speech_->feed(speech_waiting_.front(), style) == ConversationSpeech::busy) break;
    speech_waiting_.pop_front();
  }
  while (game_speech_.active && !game_speech_.waiting.empty()) {
    const ResponseItem& item = game_speech_.waiting.front();
    // Game items are fed after reply items. A started item, or a game speech without a style,
    // always uses the neutral style.
    const pocket::Policy::Options style =
        item.kind == ResponseItem::started || !game_speech_.style ? neutral_style() : *game_speech_.style;
    if (speech_->feed(item, style) == ConversationSpeech::busy) return;
    game_speech_.waiting.pop_front();
  }
}

void Conversation::send_tts_audio(SpeechEvent& event, double now) {
  // Routing order: game speech first, then the side stream, then the active reply. An event that
  // matches none of them while no reply is active is dropped.
  if (game_speech_.active && event.response_id == game_speech_.response_id) {
    // While holding, audio piles up to max_samples. Overflow or failure discards everything held
    // and ignores later audio, and an end with nothing held marks the speech dropped.
    if (held_speech_.holding) {
      if (event.kind == SpeechEvent::audio) {
        if (held_speech_.dropped) return;
        if (held_speech_.total + event.samples.size() > BufferedSpeech::max_samples) {
          held_speech_.dropped = true;
          held_speech_.chunks.clear();
          held_speech_.total = 0;
          return;
        }
        held_speech_.total += event.samples.size();
        held_speech_.chunks.push_back(event.samples);
      } else if (event.kind == SpeechEvent::end) {
        held_speech_.finished = true;
        if (held_speech_.total == 0) {
          held_speech_.dropped = true;
          held_speech_.chunks.clear();
        }
      } else if (event.kind == SpeechEvent::failure) {
        held_speech_.dropped = true;
        held_speech_.chunks.clear();
        held_speech_.total = 0;
      }
      return;
    }
    if (event.kind == SpeechEvent::audio) {
      // The first chunk (number 0) starts playback and calls speech_started; later chunks append,
      // with frame flag 1.
      const std::uint64_t number = game_speech_.chunks++;
      const bool append = number != 0;
      if (!append && game_hooks_.speech_started) game_hooks_.speech_started(game_speech_.serial);
      if (binary_sink_) {
        send_frame(append ? 1 : 0, game_speech_.serial, event.segment, event.samples);
      } else {
        send(tts_audio("game-serial:" + std::to_string(game_speech_.serial), event.segment, append, event.samples), now);
      }
    } else if (event.kind == SpeechEvent::end) {
      // The end reports an empty error text, and a failure reports the message from
      // failure_message.
      if (game_hooks_.speech_ended) game_hooks_.speech_ended(game_speech_.serial, event.segment, "");
    } else if (event.kind == SpeechEvent::failure) {
      if (game_hooks_.speech_ended) game_hooks_.speech_ended(game_speech_.serial, event.segment, failure_message(event.error));
    }
    return;
  }

  // Side stream audio always appends (flag 1), so it never starts or replaces playback. Any kind
  // other than audio or failure closes the side stream; a failure leaves it open.
  if (side_stream_ && event.response_id == side_stream_->response_id) {
    if (event.kind == SpeechEvent::audio) {
      if (binary_sink_) {
        send_frame(1, side_stream_->serial, event.segment, event.samples);
      } else {
        send(tts_audio(side_stream_->request_id, event.segment, true, event.samples), now);
      }
    } else if (event.kind != SpeechEvent::failure) {
      side_stream_.reset();
    }
    return;
  }

  if (!active_reply_) return;
  ActiveReply& reply = *active_reply_;
  if (event.kind == SpeechEvent::audio) {
    // A first_audio_time of -1 marks "no audio yet". The first chunk records latency and sends
    // turn_timing once, leaving out closeToAudioMs when no turn close has been recorded.
    if (reply.first_audio_time < 0) {
      reply.first_audio_time = now;
      stats_.request_to_audio_ms = now - reply.request_time;
      stats_.close_to_audio_ms = last_turn_close_ < 0 ? -1 : now - last_turn_close_;
      trace("[reply] %s %s: request->audio %.0f ms%s", reply.request_id.c_str(), reply.source.c_str(),
            stats_.request_to_audio_ms, reply.scripted ? " (scripted)" : "");
      nlohmann::json timing = nlohmann::json::object();
      timing["type"] = "turn_timing";
      timing["requestId"] = reply.request_id;
      timing["source"] = reply.source;
      timing["requestToAudioMs"] = stats_.request_to_audio_ms;
      if (last_turn_close_ >= 0) timing["closeToAudioMs"] = stats_.close_to_audio_ms;
      send(std::move(timing), now);
    }
    const bool append = reply.audio_chunks++ != 0;
    reply.last_audio_time = now;
    // Audio for a segment index beyond the sized segments is sent but not counted.
    if (event.segment < reply.segments.size()) reply.segments[event.segment].samples += event.samples.size();
    // Only the first chunk of a reply marked replace_playback replaces playback. Flags combine as
    // 1 for append and 2 for replace: the first chunk gives 2, later ones 1.
    const bool replace = !append && reply.replace_playback;
    if (binary_sink_) {
      send_frame(static_cast<std::uint8_t>((append ? 1 : 0) | (replace ? 2 : 0)), reply_serial_, event.segment, event.samples);
    } else {
      nlohmann::json audio = tts_audio(reply.request_id, event.segment, append, event.samples);
      if (replace) audio["replacePlayback"] = true;
      send(std::move(audio), now);
    }
  } else if (event.kind == SpeechEvent::failure) {
    nlohmann::json error = nlohmann::json::object();
    error["type"] = "assistant_error";
    error["requestId"] = reply.request_id;
    error["message"] = failure_message(event.error);
    send(std::move(error), now);
  }
}

}  // namespace pimlet
