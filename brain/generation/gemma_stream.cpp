/*
 * Turns generated token ids into text deltas of a reply that starts with a fixed prefix. Each
 * accepted token is decoded together with those before it. Bytes that still form an unfinished
 * UTF-8 character are held back, and only code points past shown_points_ go out, so a delta never
 * splits a character. The stream must be started first. It ends at an end token, at the token
 * limit, on a stop request after the first token, or when the reply rules or a game rule signal
 * the end; every ending releases the held bytes.
 */
#include "brain/generation/gemma_stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "brain/model/text_model.h"
#include "brain/session/game_text_rules.h"
#include "conversation/reply_rules.h"
#include "text/code_units.h"

namespace pimlet::llama {

namespace {

// The unsigned cast sends negative ids above vocab_size, so one compare checks both bounds.
bool valid_token(std::int32_t id) { return static_cast<std::uint32_t>(id) < static_cast<std::uint32_t>(vocab_size); }

// The text from its code point number `points` on (empty when it has no more).
std::string after_points(const std::string& text, std::size_t points) {
  // npos when the text has fewer code points than that.
  const std::size_t at = code_point_offset(text, points);
  return at == std::string::npos ? std::string() : text.substr(at);
}

// True when tail could still become one well-formed character: a lead byte and fewer
// continuation bytes than it announces, each in the range the lead allows.
bool unfinished_character(std::string_view tail) {
  // The longest character is four bytes, so four or more bytes are never unfinished. Example: E2
  // 82 is unfinished (three needed); E0 80 is not, since after E0 the second byte must be A0..BF.
  if (tail.empty() || tail.size() > 3) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto byte = static_cast<unsigned char>(tail[i]);
    if (i == 1 ? (byte < low || byte > high) : !is_utf8_continuation(static_cast<char>(byte))) return false;
  }
  return true;
}

}  // namespace

GemmaStream::GemmaStream(GemmaTokenizer tokenizer, std::span<const std::int32_t> end_tokens, std::int32_t token_limit,
                         std::string_view prefix, std::int32_t game_kind)
    : tokenizer_(std::move(tokenizer)), game_kind_(game_kind), token_limit_(std::max<std::int32_t>(token_limit, 0)) {
  if (end_tokens.empty() || end_tokens.size() > max_end_tokens || token_limit_ > vocab_size ||
      prefix.size() > max_prefix_bytes) {
    throw std::invalid_argument("Invalid Gemma stream configuration");
  }
  for (const std::int32_t id : end_tokens) {
    if (!valid_token(id)) throw std::invalid_argument("Invalid Gemma EOS token");
  }
  end_tokens_.assign(end_tokens.begin(), end_tokens.end());
  prefix_.assign(prefix);
  // text_ and shown_points_ start with the prefix, so the first delta begins after it.
  text_ = prefix_;
  shown_points_ = count_code_points(prefix_);
  rule_flag_ = native_rule_flags(prefix_).rule_flag;
  tokens_.reserve(static_cast<std::size_t>(token_limit_));
}

std::string GemmaStream::start() {
  // The prefix goes out once; later calls return empty.
  if (started_) return {};
  started_ = true;
  return prefix_;
}

std::size_t GemmaStream::complete_tokens() const {
  // The trailing byte run as decode sees it: skipped ids (specials, out of range) do not end it.
  const GemmaTokenizer::Tables& tables = tokenizer_.tables();
  const auto size = static_cast<std::int32_t>(tables.pieces.size());
  std::string run;
  std::vector<std::size_t> owners;  // token index of each byte of the run
  std::size_t i = tokens_.size();
  while (i > 0) {
    const std::int32_t id = tokens_[i - 1];
    if (id < 0 || id >= size || tables.special[static_cast<std::size_t>(id)]) {
      --i;
      continue;
    }
    const std::int32_t byte = tables.byte_values[static_cast<std::size_t>(id)];
    // A token that is not a single byte ends the run.
    if (byte < 0) break;
    run.push_back(static_cast<char>(byte));
    owners.push_back(i - 1);
    --i;
  }
  std::reverse(run.begin(), run.end());
  std::reverse(owners.begin(), owners.end());
  std::size_t position = 0;
  while (position < run.size()) {
    const std::size_t length = utf8_sequence_length(run, position);
    // Zero marks an invalid or incomplete sequence at position; the scan stops there.
    if (length == 0) break;
    position += length;
  }
  // Whole runs and invalid tails count every token, leaving decode to handle them. Example:
  // trailing byte tokens E2, 82 make an unfinished run, so the count stops before the E2 token.
  if (position == run.size() || !unfinished_character(std::string_view(run).substr(position))) {
    return tokens_.size();
  }
  return owners[position];
}

std::string GemmaStream::visible_text(std::size_t count) const {
  return prefix_ + tokenizer_.decode(std::span<const std::int32_t>(tokens_.data(), count), true);
}

// Every ending lets out the held bytes: as the character they completed, or one U+FFFD each.
std::string GemmaStream::end_stream() {
  finished_ = true;
  // Nothing was held, so the earlier deltas already cover all the text.
  if (!holding_) return {};
  const std::string full = visible_text(tokens_.size());
  std::string delta = after_points(full, shown_points_);
  text_ += delta;
  shown_points_ = count_code_points(full);
  holding_ = false;
  return delta;
}

std::string GemmaStream::accept(std::optional<std::int32_t> token, bool stop) {
  if (!started_) throw std::logic_error("Start Gemma stream before accepting tokens");
  // A missing token or a finished stream adds nothing.
  if (finished_ || !token) return {};
  const std::int32_t t = *token;
  if (!valid_token(t)) throw std::invalid_argument("Invalid generated Gemma token");
  const bool first = first_;
  // These endings happen before the token is stored, so it never shows; a stop on the first token
  // is ignored.
  if (std::find(end_tokens_.begin(), end_tokens_.end(), t) != end_tokens_.end() ||
      tokens_.size() >= static_cast<std::size_t>(token_limit_) || (stop && !first)) {
    return end_stream();
  }
  tokens_.push_back(t);
  // On any throw the token is popped again, leaving the stream as it was.
  try {
    const std::size_t complete = complete_tokens();
    const std::string visible = visible_text(complete);
    std::string delta = after_points(visible, shown_points_);
    std::string text = text_ + delta;
    const NativeRuleFlags flags = native_rule_flags(text);
    std::size_t points = count_code_points(visible);
    bool ends = false;
    if (!first) {
      // The end signals are only checked from the second token on.
      ends = flags.end_signal || (game_kind_ != 0 && find_game_rule(1, text, 0).matched);
    }
    if (ends && complete < tokens_.size()) {
      // The reply ends here: the held bytes go out with this delta.
      const std::string full = visible_text(tokens_.size());
      const std::string flushed = after_points(full, points);
      delta += flushed;
      text += flushed;
      points = count_code_points(full);
    }
    text_ = std::move(text);
    shown_points_ = points;
    rule_flag_ = flags.rule_flag;
    // Held bytes remain only while the reply goes on and some tokens are not yet complete.
    holding_ = !ends && complete < tokens_.size();
    finished_ = ends;
    first_ = false;
    return delta;
  } catch (...) {
    tokens_.pop_back();
    throw;
  }
}

std::string GemmaStream::finish() {
  if (!started_) throw std::logic_error("Start Gemma stream before finishing");
  // A stream that has already ended returns nothing more.
  if (finished_) return {};
  return end_stream();
}

}  // namespace pimlet::llama
