#pragma once

// What the conversation asks of the speech output: it feeds the reply's speech events in order and
// drains the synthesised audio on its own thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "conversation/reply_pipeline.h"
#include "speech/policy.h"

namespace pimlet {

// Stores the value little-endian at buffer[position..position + 3] (the audio frame header).
void store_u32_le(std::string& buffer, std::size_t position, std::uint32_t value);

struct SpeechEvent {
  static constexpr std::uint32_t audio = 1;
  static constexpr std::uint32_t end = 2;
  static constexpr std::uint32_t failure = 3;

  std::uint32_t kind = 0;
  std::uint64_t response_id = 0;
  std::uint64_t segment = 0;
  std::vector<std::int16_t> samples;  // 24 kHz mono, at most 1920 a chunk
  std::exception_ptr error;           // kind 3; may be empty
};

class ConversationSpeech {
 public:
  static constexpr int taken = 0;
  static constexpr int busy = 1;  // feed the same event again later
  static constexpr int ignored = 2;

  virtual ~ConversationSpeech() = default;

  // Kind 0 begins a reply's speech, 2 is a text segment, 10 to 12 stop it; others are ignored.
  virtual int feed(const ResponseItem& item, const pocket::Policy::Options& style) = 0;
  // Calls the consumer once per ready event, on the calling thread.
  virtual void drain(const std::function<void(SpeechEvent&)>& consumer) = 0;
  // A fed reply's speech is still in progress.
  virtual bool active() const = 0;
  // Called on the speech worker's thread whenever audio is ready; an empty callback removes it.
  virtual void set_wake(std::function<void()> wake) = 0;
};

}  // namespace pimlet
