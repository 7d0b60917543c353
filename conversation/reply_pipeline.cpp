/*
 * Runs one jar reply at a time, from admission to its closing events. admit_request closes any
 * current reply, takes the next id, resets per-reply state and checks the request key against a
 * ring of recent keys to report supersession. The worker thread fills the hand-off ring through
 * handoff_push and handoff_finish. handoff_take empties the ring on the transport thread, decodes
 * each piece and feeds it to the reply stream, whose text is buffered and cut into speech
 * segments. failed_ latches after any parse exception until the next admission.
 */
#include "conversation/reply_pipeline.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "conversation/command_rules.h"
#include "conversation/speech_chunks.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

ResponseItem event(std::uint32_t kind, std::uint64_t reply_id) {
  ResponseItem item;
  item.kind = kind;
  item.reply_id = reply_id;
  return item;
}

}  // namespace

ReplyPipeline::ReplyPipeline(SpeechChunkLimits limits) : limits_(limits) {
  if (limits.max_units == 0 || limits.early_words == 0 || limits.clause_words == 0) {
    throw std::invalid_argument("speech chunk limits must be positive");
  }
}

std::vector<ResponseItem> ReplyPipeline::admit_request(ResponseRequest request) {
  if (request.text.size() > request_text_units || request.key.size() > request_key_units) {
    throw std::length_error("Response request limit exceeded");
  }
  if (request.directed_action &&
      (request.directed_action->code.size() > command_code_units ||
       (request.directed_action->target && request.directed_action->target->size() > command_target_units))) {
    throw std::length_error("Response command limit exceeded");
  }
  // Checked before the increment, so ids never wrap to 0, the value the hand-off uses for no
  // reply.
  if (reply_id_ == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("Response IDs exhausted");

  // Everything that may still throw runs before the pipeline changes.
  request.text = js_text::trim(request.text);
  // Commands come only from turns of kind 0 to 2 that answer a human.
  const bool allow_commands = request.answers_human != 0 && request.kind <= 2;
  std::optional<ReplyAction> command = command_from_words(request.text);
  const bool stop = command && command->code == u"C";
  // A stop ("C") found in the words survives even where other commands are not allowed.
  if (!allow_commands && !stop) command.reset();
  // A command in the words wins over the play-dead answer, which wins over the directed action.
  if (!command && allow_commands) {
    if (request.play_dead_answer) {
      command = request.play_dead_answer;
    } else if (request.directed_action) {
      command = request.directed_action;
    }
  }

  std::vector<ResponseItem> out;
  // The events keep this order: the old reply's closing sequence, then stop, then superseded, then
  // started.
  if (active_) append_finish_events(out);
  ++reply_id_;
  active_ = true;
  final_parsed_ = false;
  failed_ = false;
  next_segment_ = 0;
  segment_level_ = 0;
  allow_commands_ = allow_commands;
  request_ = std::move(request);
  direct_command_ = std::move(command);
  stream_.reset();
  speech_.clear();

  if (stop) out.push_back(event(ResponseItem::stop, reply_id_));
  if (!request_.key.empty()) remember_key(request_.key, out);
  out.push_back(event(ResponseItem::started, reply_id_));
  return out;
}

void ReplyPipeline::remember_key(const std::u16string& key, std::vector<ResponseItem>& out) {
  // Linear search over at most 128 keys. A repeated key reports the reply it last named and now
  // names this one, but keeps its place, so eviction follows first insertion.
  for (std::size_t i = 0; i < key_count_; ++i) {
    KeyEntry& entry = keys_[(key_head_ + i) % key_ring_size];
    if (entry.key == key) {
      ResponseItem item = event(ResponseItem::superseded, entry.reply_id);
      out.push_back(std::move(item));
      entry.reply_id = reply_id_;
      return;
    }
  }
  if (key_count_ == key_ring_size) {
    // The oldest key is forgotten.
    keys_[key_head_] = {key, reply_id_};
    key_head_ = (key_head_ + 1) % key_ring_size;
  } else {
    keys_[(key_head_ + key_count_) % key_ring_size] = {key, reply_id_};
    ++key_count_;
  }
}

// --- hand-off ring ---

void ReplyPipeline::clear_handoff() {
  // Swapping with a fresh string releases each slot's storage, not just its contents.
  for (std::string& slot : slots_) std::string().swap(slot);
  head_ = 0;
  count_ = 0;
  total_ = 0;
  overflow_ = false;
  finish_pending_ = false;
  finish_cancelled_ = false;
  finish_withheld_ = false;
}

std::uint64_t ReplyPipeline::open_handoff() {
  std::lock_guard lock(handoff_lock_);
  clear_handoff();
  // With no current reply the id is 0, and every push and finish with id 0 is refused.
  streaming_id_ = active_ ? reply_id_ : 0;
  return streaming_id_;
}

bool ReplyPipeline::handoff_push(std::uint64_t reply_id, std::string_view piece) {
  // The copy is made before the lock so the transport thread never waits on an allocation; a refused
  // piece wastes it, but then the stream stops anyway.
  std::string copy;
  if (!piece.empty() && piece.size() <= handoff_piece_bytes) copy.assign(piece);
  std::lock_guard lock(handoff_lock_);
  // A stale id is refused without marking overflow. An overflowed ring refuses everything until
  // open_handoff or close clears it.
  if (reply_id == 0 || reply_id != streaming_id_ || overflow_) return false;
  if (piece.empty()) return true;
  // The room test subtracts because total_ never exceeds the cap: with 262,000 bytes held, a
  // 200-byte piece finds 144 bytes of room and overflows.
  if (count_ == handoff_slots || piece.size() > handoff_piece_bytes || handoff_total_bytes - total_ < piece.size()) {
    overflow_ = true;
    return false;
  }
  slots_[(head_ + count_) % handoff_slots] = std::move(copy);
  ++count_;
  total_ += piece.size();
  return true;
}

bool ReplyPipeline::handoff_finish(std::uint64_t reply_id, bool cancelled, bool withheld) {
  std::lock_guard lock(handoff_lock_);
  if (reply_id == 0 || reply_id != streaming_id_ || overflow_) return false;
  // Zeroing the id refuses any later push for this reply.
  streaming_id_ = 0;
  finish_pending_ = true;
  finish_cancelled_ = cancelled;
  finish_withheld_ = withheld;
  return true;
}

std::vector<ResponseItem> ReplyPipeline::handoff_take(std::u16string_view focus) {
  std::vector<ResponseItem> out;
  // At most one ring's worth per call, so a reply that streams fast cannot hold the transport loop.
  for (std::size_t taken = 0; taken < handoff_slots; ++taken) {
    std::string piece;
    {
      std::lock_guard lock(handoff_lock_);
      // Overflow is reported here even while earlier pieces remain queued.
      if (overflow_) throw std::length_error("Response handoff overflow");
      if (count_ == 0) break;
      piece.swap(slots_[head_]);
      head_ = (head_ + 1) % handoff_slots;
      --count_;
      total_ -= piece.size();
    }
    // Parsed straight into the poll's list: no list per piece whose events are then moved again.
    const std::u16string text = decode_utf8(piece);
    if (active_ && !failed_) {
      try {
        parse_piece_into(text, out);
      } catch (...) {
        failed_ = true;
        throw;
      }
    }
  }

  bool finished = false;
  bool cancelled = false;
  bool withheld = false;
  {
    std::lock_guard lock(handoff_lock_);
    // Finishing waits until every piece has been taken, possibly over several calls.
    if (count_ == 0 && finish_pending_) {
      finished = true;
      cancelled = finish_cancelled_;
      withheld = finish_withheld_;
      finish_pending_ = false;
      finish_cancelled_ = false;
      finish_withheld_ = false;
    }
  }
  if (finished) {
    // The id is 0 when no reply is current, and the drain then returns nothing.
    std::vector<ResponseItem> events = cancelled ? close() : handoff_drain(active_ ? reply_id_ : 0, withheld, focus);
    for (ResponseItem& item : events) out.push_back(std::move(item));
  }
  return out;
}

std::vector<ResponseItem> ReplyPipeline::handoff_drain(std::uint64_t reply_id, bool withheld,
                                                       std::u16string_view focus) {
  if (reply_id == 0 || !active_ || reply_id != reply_id_) return {};
  {
    std::lock_guard lock(handoff_lock_);
    if (count_ != 0 || overflow_) throw std::logic_error("Response handoff not drained");
    streaming_id_ = 0;
  }
  // A withheld reply gets the closing sequence instead of the final parse.
  return withheld ? close() : parse_reply(reply_id, focus);
}

std::vector<ResponseItem> ReplyPipeline::close() {
  {
    std::lock_guard lock(handoff_lock_);
    streaming_id_ = 0;
    clear_handoff();
  }
  return finish_events();
}

// --- parsing ---

std::vector<ResponseItem> ReplyPipeline::parse_piece(std::uint64_t reply_id, std::u16string_view piece) {
  std::vector<ResponseItem> out;
  if (!active_ || reply_id != reply_id_ || failed_) return out;
  try {
    parse_piece_into(piece, out);
  } catch (...) {
    failed_ = true;
    throw;
  }
  return out;
}

void ReplyPipeline::parse_piece_into(std::u16string_view piece, std::vector<ResponseItem>& out) {
  // Once the stream has closed, further pieces are ignored without error.
  if (stream_.closed) return;
  // The subtraction keeps the test from overflowing, and an oversized piece is rejected whole,
  // before anything is appended.
  if (piece.size() > stream_.input_limit - stream_.input_count) {
    throw std::length_error("Reply input limit exceeded");
  }
  stream_.buffer.append(piece);
  stream_.input_count += piece.size();
  speech_step(stream_.feed(false), out);
}

std::vector<ResponseItem> ReplyPipeline::parse_reply(std::uint64_t reply_id, std::u16string_view /*focus*/) {
  std::vector<ResponseItem> out;
  // The final parse runs at most once per reply.
  if (!active_ || reply_id != reply_id_ || final_parsed_ || failed_) return out;
  try {
    parse_reply_into(out);
  } catch (...) {
    failed_ = true;
    throw;
  }
  return out;
}

void ReplyPipeline::speech_step(std::u16string_view text, std::vector<ResponseItem>& out) {
  // A speechless request gets no delta either, though the stream has already consumed the text.
  if (text.empty() || request_.speechless) return;
  // Cleaning can make the text longer than what was received ("bull**" grows back into its word), so
  // the text is cut as it is appended: the limit bounds what waits to be spoken, not what was said.
  for (std::u16string_view rest = text; !rest.empty();) {
    // With 65,500 units waiting and 100 arriving, 36 are taken and segments are cut to make room
    // before the other 64 follow. It throws only if cutting frees nothing.
    const std::size_t room = speech_buffer_units - speech_.size();
    if (room == 0) throw std::length_error("Response speech buffer limit exceeded");
    const std::size_t take = std::min(room, rest.size());
    speech_.append(rest.substr(0, take));
    rest.remove_prefix(take);
    cut_segments(false, out);
  }
  ResponseItem item = event(ResponseItem::delta, reply_id_);
  item.text.assign(text);
  item.display = stream_.display_trimmed();
  out.push_back(std::move(item));
}

void ReplyPipeline::cut_segments(bool final, std::vector<ResponseItem>& out) {
  // An early cut is asked for only while streaming and before the first segment.
  const SpeechSplit split = split_speech_chunks(speech_, final, !final && next_segment_ == 0, limits_);
  bool first_of_call = true;
  for (std::u16string_view chunk : split.chunks) {
    // The level is read at the first segment and reused for every later segment of the reply.
    if (next_segment_ == 0) segment_level_ = static_cast<std::int32_t>(stream_.level);
    ResponseItem item = event(ResponseItem::speech, reply_id_);
    item.index = next_segment_++;
    item.level = segment_level_;
    item.text.assign(chunk);
    // A first chunk cut mid-sentence gets a comma so the voice pauses where the sentence was cut.
    if (first_of_call && split.early) item.text.push_back(u',');
    first_of_call = false;
    out.push_back(std::move(item));
  }
  // Keeps split.rest as the unspoken tail: with 40 units buffered and a 12-unit rest, the first 28
  // are erased.
  speech_.erase(0, speech_.size() - split.rest.size());
}

std::u16string ReplyPipeline::decode_utf8(std::string_view bytes) {
  // Never more units than bytes: the output is sized once and trimmed at the end.
  std::u16string out(bytes.size(), u'\0');
  char16_t* write = out.data();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      *write++ = static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong two-byte forms, and leads above F4 exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      minimum = 0x10000;
    } else {
      throw std::invalid_argument("Invalid response UTF-8");
    }
    // The whole sequence must lie in this piece.
    if (bytes.size() - i < length) throw std::invalid_argument("Incomplete response UTF-8");
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) throw std::invalid_argument("Invalid response UTF-8");
      value = (value << 6) | (next & 0x3F);
    }
    // minimum rejects overlong three- and four-byte forms such as E0 80 80, and the other tests
    // reject surrogate code points and values past 10FFFF, such as F4 90 80 80.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      throw std::invalid_argument("Invalid response scalar");
    }
    if (value > 0xFFFF) {
      // U+1F600 becomes 0xF600 and is written as D83D DE00.
      value -= 0x10000;
      *write++ = static_cast<char16_t>(0xD800 + (value >> 10));
      *write++ = static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    } else {
      *write++ = static_cast<char16_t>(value);
    }
    i += length;
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
  return out;
}

// --- closing ---

std::vector<ResponseItem> ReplyPipeline::finish_events() {
  std::vector<ResponseItem> out;
  append_finish_events(out);
  return out;
}

void ReplyPipeline::append_finish_events(std::vector<ResponseItem>& out) {
  if (!active_) return;
  out.push_back(event(ResponseItem::speech_end, reply_id_));
  // Reported only when the final parse has not happened.
  if (!final_parsed_) out.push_back(event(ResponseItem::unfinished, reply_id_));
  out.push_back(event(ResponseItem::aborted, reply_id_));
  out.push_back(event(ResponseItem::stop_playing, reply_id_));
  // end_reply keeps reply_id_ and the key ring, so numbering and supersession carry over to the
  // next admission.
  end_reply();
}

void ReplyPipeline::end_reply() {
  active_ = false;
  stream_.reset();
  speech_.clear();
  request_ = ResponseRequest{};
  direct_command_.reset();
}

std::vector<ResponseItem> ReplyPipeline::complete(std::uint64_t reply_id) {
  std::vector<ResponseItem> out;
  // Only a current reply that is final-parsed and not failed completes, and it ends without the
  // closing sequence.
  if (!active_ || reply_id != reply_id_ || !final_parsed_ || failed_) return out;
  end_reply();
  out.push_back(event(ResponseItem::completed, reply_id));
  return out;
}

}  // namespace pimlet
