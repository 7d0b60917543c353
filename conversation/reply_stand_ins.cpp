/*
 * Turns a streamed reply into display text, splits speech into sentence chunks, reads a bare stop
 * command and builds the final parse events. ReplyStream::feed reads a leading ① to ⑥ as the level
 * once non-blank text arrives, and it drops every circled number from the display.
 * ReplyPipeline::parse_reply_into feeds the stream a last time, closes it, picks a plan and pushes
 * its events in a fixed order.
 */
#include "conversation/reply_stand_ins.h"

#include <stdexcept>
#include <utility>

#include "conversation/reply_pipeline.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

// U+2460 to U+2473 are the circled numbers ① to ⑳. The level check below uses only the first six.
bool circled_number(char16_t unit) { return unit >= 0x2460 && unit <= 0x2473; }

bool has_ascii_letter(std::u16string_view text) {
  for (char16_t unit : text) {
    if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z')) return true;
  }
  return false;
}

bool sentence_end(char16_t unit) { return unit == u'.' || unit == u'!' || unit == u'?' || unit == u'\u2026'; }

ResponseItem event(std::uint32_t kind, std::uint64_t reply_id) {
  ResponseItem item;
  item.kind = kind;
  item.reply_id = reply_id;
  return item;
}

ReplyPlan actions_only(const ReplyPlan& plan) {
  ReplyPlan actions;
  actions.first = plan.first;
  actions.rest = plan.rest;
  return actions;
}

}  // namespace

std::u16string ReplyStream::feed(bool /*final*/) {
  if (!head_parsed) {
    const std::u16string_view head = js_text::trim_view(buffer);
    // Nothing is scanned until non-blank text arrives, so the whole buffer is filtered on the
    // first later feed.
    if (head.empty()) return {};
    // ① (0x2460) gives level 1 and ⑥ gives level 6. Any other first unit leaves the level at 0,
    // and the head is never looked at again.
    if (head.front() >= 0x2460 && head.front() <= 0x2465) level = head.front() - 0x245F;
    head_parsed = 1;
  }
  // Only the units appended since the last feed are filtered, so a long reply costs linear time.
  for (; scanned < buffer.size(); ++scanned) {
    if (!circled_number(buffer[scanned])) display.push_back(buffer[scanned]);
  }
  // display only grows, so the units past emitted are exactly those not yet handed out.
  if (display.size() <= emitted) return {};
  std::u16string fresh = display.substr(emitted);
  emitted = display.size();
  return fresh;
}

void ReplyStream::reset() {
  // The configured input limit survives the reset; every other field goes back to its default.
  const std::size_t limit = input_limit;
  *this = ReplyStream{};
  input_limit = limit;
}

std::u16string ReplyStream::display_trimmed() const { return js_text::trim(display); }

SpeechSplit split_speech_chunks(std::u16string_view text, bool final, bool /*first*/,
                                const SpeechChunkLimits& limits) {
  if (limits.max_units == 0 || limits.early_words == 0 || limits.clause_words == 0) {
    throw std::invalid_argument("speech chunk limits must be positive");
  }
  SpeechSplit split;
  // Chunks with no ASCII letter, such as "..." or "42.", are dropped.
  auto keep = [&split](std::u16string_view chunk) {
    chunk = js_text::trim_view(chunk);
    if (has_ascii_letter(chunk)) split.chunks.push_back(chunk);
  };
  std::size_t start = 0;
  // A sentence end as the last unit is not cut, because the blank after it is not yet known. "Hi!
  // Yes. ok" gives the chunks "Hi!" and "Yes." and leaves the rest "ok"; i then jumps past the
  // blanks.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (!sentence_end(text[i]) || !js_text::is_space(text[i + 1])) continue;
    keep(text.substr(start, i + 1 - start));
    start = i + 1;
    while (start < text.size() && js_text::is_space(text[start])) ++start;
    i = start - 1;
  }
  if (final) {
    keep(text.substr(start));
    start = text.size();
  }
  split.rest = text.substr(start);
  return split;
}

std::optional<ReplyAction> command_from_words(std::u16string_view words) {
  // Only ASCII capitals are lowered and the blanks trimmed, so " Stop " matches but "stop." does
  // not.
  std::u16string lowered(js_text::trim_view(words));
  for (char16_t& unit : lowered) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
  }
  if (lowered == u"stop") return ReplyAction{u"C", std::nullopt};
  return std::nullopt;
}

// The final parse without an action section: only a forced N plan or the direct command is a plan.
void ReplyPipeline::parse_reply_into(std::vector<ResponseItem>& out) {
  final_parsed_ = true;
  std::u16string delta;
  // closed keeps a repeated final parse from feeding the stream again.
  if (!stream_.closed) {
    delta = stream_.feed(true);
    stream_.closed = 1;
  }
  std::optional<ReplyPlan> plan;
  // A forced N plan takes precedence over a direct command.
  if (request_.no_actions != 0 || request_.kind == 5) {
    plan.emplace();
    plan->first.code = u"N";
  } else if (direct_command_) {
    plan.emplace();
    plan->first = *direct_command_;
  }
  speech_step(delta, out);
  if (plan) {
    // Forced plans and direct commands carry no want.
    out.push_back(event(plan->first.code == u"C" ? ResponseItem::stop : ResponseItem::wants_found, reply_id_));
    ResponseItem planned = event(ResponseItem::plan_found, reply_id_);
    planned.plan = *plan;
    planned.flag = request_.text.empty() ? 0 : 1;
    out.push_back(std::move(planned));
    ResponseItem act = event(ResponseItem::act, reply_id_);
    act.plan = actions_only(*plan);
    out.push_back(std::move(act));
  }
  cut_segments(true, out);
  ResponseItem final_text = event(ResponseItem::final_text, reply_id_);
  if (plan) final_text.plan = actions_only(*plan);
  if (!request_.speechless) final_text.text = stream_.display_trimmed();
  out.push_back(std::move(final_text));
}

}  // namespace pimlet
