#pragma once

// The jar reply pipeline: admits one reply request at a time, carries the UTF-8 pieces that the brain
// worker streams to the transport thread through a fixed hand-off ring, decodes each piece strictly and
// turns the reply into an ordered list of reply events for the conversation.
//
// Threads: the brain worker thread calls only handoff_push and handoff_finish; everything else runs on
// the transport thread. The hand-off lock guards the ring, the streaming id, the overflow flag and the
// finish flags, and is never held while a piece is decoded or parsed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/reply_records.h"
#include "conversation/reply_stream.h"

namespace pimlet {

// The jar reply request built by the conversation.
struct ResponseRequest {
  std::u16string text;     // what the reply answers; at most 65,536 units
  std::u16string key;      // identity of what is answered; at most 256 units; empty: no supersession
  std::uint32_t kind = 0;  // source kind: 0..2 human turns, 5 forces a reply without actions
  std::uint8_t answers_human = 1;
  std::uint8_t speechless = 0;                  // no deltas, no speech, no final text (actions still parsed)
  std::uint8_t no_actions = 0;                  // the plan is forced to N
  std::optional<ReplyAction> directed_action;   // a spoken picture command found in the words
  std::optional<ReplyAction> play_dead_answer;  // the answer to "play dead"
};

// One reply event.
struct ResponseItem {
  static constexpr std::uint32_t started = 0;
  static constexpr std::uint32_t delta = 1;
  static constexpr std::uint32_t speech = 2;
  static constexpr std::uint32_t plan_error = 3;
  static constexpr std::uint32_t stop = 4;
  static constexpr std::uint32_t wants_found = 5;
  static constexpr std::uint32_t plan_found = 6;
  static constexpr std::uint32_t act = 7;
  static constexpr std::uint32_t final_text = 8;
  static constexpr std::uint32_t unfinished = 9;
  static constexpr std::uint32_t speech_end = 10;
  static constexpr std::uint32_t aborted = 11;
  static constexpr std::uint32_t stop_playing = 12;
  static constexpr std::uint32_t superseded = 13;
  static constexpr std::uint32_t completed = 14;

  std::uint32_t kind = 0;
  std::uint64_t reply_id = 0;
  std::uint64_t index = 0;  // speech segment index (kind 2)
  std::uint8_t flag = 0;    // kind 6: the request carried text
  std::int32_t level = 0;   // delivery level of a speech segment
  std::u16string text;
  std::u16string display;  // kind 1: the whole displayable text so far, trimmed
  std::optional<ReplyPlan> plan;
  std::vector<ReplyWant> wants;
};

class ReplyPipeline {
 public:
  static constexpr std::size_t handoff_slots = 64;
  static constexpr std::size_t handoff_piece_bytes = 65536;
  static constexpr std::size_t handoff_total_bytes = 262144;
  static constexpr std::size_t request_text_units = 65536;
  static constexpr std::size_t request_key_units = 256;
  static constexpr std::size_t command_code_units = 16;
  static constexpr std::size_t command_target_units = 65536;
  static constexpr std::size_t speech_buffer_units = 65536;
  static constexpr std::size_t key_ring_size = 128;

  // Throws std::invalid_argument "speech chunk limits must be positive" when any limit is 0.
  explicit ReplyPipeline(SpeechChunkLimits limits);
  ReplyPipeline(const ReplyPipeline&) = delete;
  ReplyPipeline& operator=(const ReplyPipeline&) = delete;

  // Makes the request current and returns the opening events (the old reply's closing sequence first).
  // Throws std::length_error "Response request limit exceeded" / "Response command limit exceeded" and
  // std::overflow_error "Response IDs exhausted", changing nothing.
  std::vector<ResponseItem> admit_request(ResponseRequest request);

  bool active() const { return active_; }
  std::uint64_t reply_id() const { return reply_id_; }

  // --- hand-off ring ---
  // Empties the ring and accepts pieces of the current reply from now on; returns that reply's id, or
  // 0 (nothing accepted) when no reply is current.
  std::uint64_t open_handoff();
  // Worker thread. False stops the model's stream: a stale id, or the piece does not fit (the overflow
  // is then reported by the next take). An empty piece is accepted and not stored.
  bool handoff_push(std::uint64_t reply_id, std::string_view piece);
  // Worker thread, once the chat has ended: no more pieces follow. `withheld` means the reply has
  // nothing to deliver; the drain then closes the reply instead of parsing it.
  bool handoff_finish(std::uint64_t reply_id, bool cancelled, bool withheld);
  // Takes at most 64 pieces, decodes and parses each; once the ring is empty and the worker has
  // finished, closes or drains the reply. Throws std::length_error "Response handoff overflow".
  std::vector<ResponseItem> handoff_take(std::u16string_view focus);
  // The final events of a reply whose pieces have all been taken. Throws std::logic_error
  // "Response handoff not drained" when pieces remain or the ring overflowed.
  std::vector<ResponseItem> handoff_drain(std::uint64_t reply_id, bool withheld, std::u16string_view focus);
  // Stops accepting pieces, empties the ring and ends the current reply (its closing sequence).
  std::vector<ResponseItem> close();

  // --- parsing (transport thread) ---
  // Throws std::length_error "Reply input limit exceeded" / "Response speech buffer limit exceeded".
  std::vector<ResponseItem> parse_piece(std::uint64_t reply_id, std::u16string_view piece);
  // The final parse of the whole reply.
  std::vector<ResponseItem> parse_reply(std::uint64_t reply_id, std::u16string_view focus);
  // Strict UTF-8: throws std::invalid_argument "Invalid response UTF-8", "Incomplete response UTF-8" or
  // "Invalid response scalar".
  static std::u16string decode_utf8(std::string_view bytes);
  // The closing sequence of the current reply (10, 9 unless final-parsed, 11, 12); ends it.
  std::vector<ResponseItem> finish_events();
  // The conversation has delivered the final events: a single kind 14, and the reply ends.
  std::vector<ResponseItem> complete(std::uint64_t reply_id);

 private:
  struct KeyEntry {
    std::u16string key;
    std::uint64_t reply_id = 0;
  };

  void clear_handoff();  // hand-off lock held
  void append_finish_events(std::vector<ResponseItem>& out);
  void end_reply();
  void remember_key(const std::u16string& key, std::vector<ResponseItem>& out);
  void speech_step(std::u16string_view text, std::vector<ResponseItem>& out);
  void cut_segments(bool final, std::vector<ResponseItem>& out);
  void parse_piece_into(std::u16string_view piece, std::vector<ResponseItem>& out);
  void parse_reply_into(std::vector<ResponseItem>& out);

  // Transport thread only.
  std::array<KeyEntry, key_ring_size> keys_;
  std::size_t key_head_ = 0;
  std::size_t key_count_ = 0;
  std::uint64_t next_segment_ = 0;
  std::uint64_t reply_id_ = 0;
  bool active_ = false;
  bool final_parsed_ = false;
  bool allow_commands_ = false;
  bool failed_ = false;
  ResponseRequest request_;
  std::optional<ReplyAction> direct_command_;
  ReplyStream stream_;
  std::u16string speech_;
  SpeechChunkLimits limits_;
  std::int32_t segment_level_ = 0;

  // Hand-off ring: guarded by handoff_lock_. A slot holds one UTF-8 piece; empty pieces are never stored,
  // so an empty string is an empty slot.
  std::mutex handoff_lock_;
  std::array<std::string, handoff_slots> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t total_ = 0;
  std::uint64_t streaming_id_ = 0;
  bool overflow_ = false;
  bool finish_pending_ = false;
  bool finish_cancelled_ = false;
  bool finish_withheld_ = false;
};

}  // namespace pimlet
