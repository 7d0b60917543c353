/*
 * Drives a ReplyPipeline over a scripted reply, either piece by piece through parse_piece and
 * parse_reply or through the handoff queue, and folds the events it emits into a ReplyRun. Each
 * run uses a fresh pipeline with one admitted request. Exceptions are caught into run.error, and
 * summarize still folds whatever events were gathered before them. split_at and
 * code_point_boundaries produce piece lists for feeding one text in different chunkings.
 */
#include "tests/support/reply_run.h"

#include <exception>
#include <stdexcept>

#include "conversation/reply_rules.h"
#include "text/js_string.h"

namespace pimlet::test {

ResponseRequest reply_request(std::string_view words, std::uint32_t kind) {
  ResponseRequest request;
  request.text = js_text::utf8_to_utf16(words);
  request.kind = kind;
  request.answers_human = 1;
  return request;
}

namespace {

void summarize(ReplyRun& run) {
  // kinds keeps every event in order; text deltas are joined, speech lines are collected with the
  // level of the first, and a later wants, plan or final text replaces an earlier one.
  for (const ResponseItem& item : run.events) {
    run.kinds.push_back(item.kind);
    switch (item.kind) {
      case ResponseItem::delta:
        run.streamed += item.text;
        break;
      case ResponseItem::speech:
        if (run.speech.empty()) run.level = item.level;
        run.speech.push_back(item.text);
        break;
      case ResponseItem::plan_error:
        run.plan_error = true;
        break;
      case ResponseItem::wants_found:
        run.wants = item.wants;
        break;
      case ResponseItem::plan_found:
        run.plan = item.plan;
        break;
      case ResponseItem::final_text:
        run.final_text = item.text;
        break;
      default:
        break;
    }
  }
}

void append(std::vector<ResponseItem>& to, std::vector<ResponseItem> events) {
  for (ResponseItem& item : events) to.push_back(std::move(item));
}

}  // namespace

ReplyRun run_reply_u16(const ResponseRequest& request, const std::vector<std::u16string>& pieces) {
  ReplyPipeline pipeline({});
  pipeline.admit_request(request);
  const std::uint64_t id = pipeline.reply_id();
  ReplyRun run;
  try {
    for (const std::u16string& piece : pieces) append(run.events, pipeline.parse_piece(id, piece));
    // An empty last piece closes the reply after the streamed pieces.
    append(run.events, pipeline.parse_reply(id, {}));
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  summarize(run);
  return run;
}

namespace {

ReplyRun run_through_handoff(const ResponseRequest& request, const std::vector<std::string>& pieces, bool blank) {
  ReplyPipeline pipeline({});
  pipeline.admit_request(request);
  const std::uint64_t id = pipeline.open_handoff();
  ReplyRun run;
  try {
    std::size_t queued = 0;
    for (const std::string& piece : pieces) {
      // Pieces are pushed at most handoff_slots at a time, and a full batch is taken before the
      // next push.
      if (queued == ReplyPipeline::handoff_slots) {
        append(run.events, pipeline.handoff_take({}));
        queued = 0;
      }
      // A refused push ends the run through the catch below, with run.error set.
      if (!pipeline.handoff_push(id, piece)) throw std::runtime_error("piece refused");
      ++queued;
    }
    pipeline.handoff_finish(id, false, blank);
    // Draining stops at the first batch ending in final_text, or when the pipeline is no longer
    // active.
    while (pipeline.active()) {
      std::vector<ResponseItem> events = pipeline.handoff_take({});
      const bool ended = !events.empty() && events.back().kind == ResponseItem::final_text;
      append(run.events, std::move(events));
      if (ended) break;
    }
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  summarize(run);
  return run;
}

}  // namespace

ReplyRun run_reply_handoff(const ResponseRequest& request, const std::vector<std::string>& pieces) {
  return run_through_handoff(request, pieces, false);
}

ReplyRun run_reply_as_chat(const ResponseRequest& request, const std::vector<std::string>& pieces) {
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  // The joined reply decides the flag passed to handoff_finish, while the pieces still go in one
  // by one.
  return run_through_handoff(request, pieces, clean_chat_reply(whole));
}

ReplyRun run_reply(const ResponseRequest& request, const std::vector<std::string>& pieces) {
  std::vector<std::u16string> decoded;
  // Each UTF-8 piece is decoded separately before the UTF-16 run.
  for (const std::string& piece : pieces) decoded.push_back(ReplyPipeline::decode_utf8(piece));
  return run_reply_u16(request, decoded);
}

ReplyRun run_reply(std::string_view reply, std::string_view words) {
  return run_reply(reply_request(words), std::vector<std::string>{std::string(reply)});
}

std::vector<std::u16string> split_at(std::u16string_view text, const std::vector<std::size_t>& cuts) {
  std::vector<std::u16string> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Cuts that do not move forward or fall outside 1 to size-1 are skipped; for "abcd" and cuts
    // {2, 2, 9} the pieces are "ab" and "cd".
    if (cut <= from || cut >= text.size()) continue;
    pieces.emplace_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.emplace_back(text.substr(from));
  return pieces;
}

std::vector<std::size_t> code_point_boundaries(std::u16string_view text) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // Only the spot between a high and a low surrogate is left out; "a", one surrogate pair, "b"
    // makes four units and gives cuts {1, 3}.
    const bool inside_pair = text[i] >= 0xDC00 && text[i] <= 0xDFFF && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF;
    if (!inside_pair) cuts.push_back(i);
  }
  return cuts;
}

}  // namespace pimlet::test
