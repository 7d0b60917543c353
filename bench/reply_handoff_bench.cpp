// What one poll of the transport thread costs when the brain worker has filled the reply hand-off ring:
// the ring itself (move out and strict UTF-8 decoding of every piece), and the parse of a reply up to
// its input limit. A poll must stay far below the 100 ms stall threshold of the transport loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "conversation/reply_head.h"
#include "conversation/reply_lines.h"
#include "conversation/reply_pipeline.h"
#include "conversation/reply_rules.h"
#include "text/js_string.h"

namespace {

using namespace pimlet;

// A piece of exactly `bytes` bytes of reply text with characters of every UTF-8 length, never split.
std::string make_piece(std::size_t bytes) {
  static const char* const words[] = {"Good dog! ", "caf\xC3\xA9 ",
                                      "\xE2\x82\xAC"
                                      "5 ",
                                      "\xF0\x9F\x90\xB6 ", "ball. "};
  std::string piece;
  for (std::size_t i = 0;; ++i) {
    const std::string word = words[i % std::size(words)];
    if (piece.size() + word.size() > bytes) break;
    piece += word;
  }
  piece.append(bytes - piece.size(), 'a');
  return piece;
}

ResponseRequest request() {
  ResponseRequest r;
  r.text = u"tell me a story";
  r.kind = 1;
  return r;
}

// Fills the ring as the worker would; the reply is then ended so the take moves and decodes every
// piece without parsing it (the ring's share of a poll).
void BM_DrainFullRing(benchmark::State& state) {
  const auto piece_bytes = static_cast<std::size_t>(state.range(0));
  const auto pieces = static_cast<std::size_t>(state.range(1));
  const std::string piece = make_piece(piece_bytes);
  ReplyPipeline pipeline({});
  for (auto _ : state) {
    state.PauseTiming();
    pipeline.admit_request(request());
    const std::uint64_t id = pipeline.open_handoff();
    for (std::size_t i = 0; i < pieces; ++i) {
      if (!pipeline.handoff_push(id, piece)) state.SkipWithError("ring refused a piece");
    }
    pipeline.finish_events();
    state.ResumeTiming();
    benchmark::DoNotOptimize(pipeline.handoff_take({}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece_bytes * pieces));
}
BENCHMARK(BM_DrainFullRing)->Args({4096, 64})->Args({65536, 4})->Unit(benchmark::kMicrosecond);

// A reply drained and parsed up to its input limit (16 pieces of 4 KiB of ASCII text), then finished:
// the parse's share of the worst poll. A quarter of it (4 pieces) shows the cost grows linearly.
void BM_DrainAndParseReply(benchmark::State& state) {
  const std::string piece(4096, 'a');
  std::string sentence_piece;
  while (sentence_piece.size() + 18 <= 4096) sentence_piece += "Sit. Stay. Good! ";
  sentence_piece.append(4096 - sentence_piece.size(), ' ');
  const auto pieces = static_cast<int>(state.range(0));
  ReplyPipeline pipeline({});
  for (auto _ : state) {
    state.PauseTiming();
    pipeline.admit_request(request());
    const std::uint64_t id = pipeline.open_handoff();
    for (int i = 0; i < pieces; ++i) pipeline.handoff_push(id, i % 2 == 0 ? piece : sentence_piece);
    pipeline.handoff_finish(id, false, false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(pipeline.handoff_take({}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieces * 4096));
}
BENCHMARK(BM_DrainAndParseReply)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

// The worker thread's side: copying 64 pieces of 4 KiB into the ring.
void BM_PushFullRing(benchmark::State& state) {
  const std::string piece = make_piece(4096);
  ReplyPipeline pipeline({});
  for (auto _ : state) {
    state.PauseTiming();
    pipeline.admit_request(request());
    const std::uint64_t id = pipeline.open_handoff();
    state.ResumeTiming();
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(pipeline.handoff_push(id, piece));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * 4096));
}
BENCHMARK(BM_PushFullRing)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A jar reply of `units` UTF-16 units: a delivery token and style word, then sentences with the things
// the cleaning looks for (an emphasised word, a stage direction, an action tag, a starred word).
std::u16string make_reply(std::size_t units) {
  std::u16string reply = u"\u2463 happy\n";
  static const std::u16string sentence =
      u"Good dog, that was *really* fun! *wags tail* Shall we <S: sit> play with the ball again? No bull** today. ";
  while (reply.size() < units) reply += sentence;
  reply.resize(units);
  return reply;
}

// The stream as it was before it settled the beginning of the body: the whole body cleaned again for
// every piece, so a piece cost more the longer the reply had grown. Kept here only to be measured
// beside the stream in the same run.
class WholeBodyStream {
 public:
  std::u16string buffer;

  void reset() { *this = WholeBodyStream{}; }

  std::u16string feed(bool final) {
    if (!head_parsed_ && !parse_head(final)) return {};
    std::u16string_view body = buffer;
    const js_text::Match section_start = reply_rules::find(15, body, 0);
    const bool finished = final || section_start.matched;
    if (section_start.matched) {
      body = body.substr(0, section_start.groups[0].first);
    } else if (!final) {
      const std::size_t line_feed = body.rfind(u'\n');
      const std::size_t line_start = line_feed == std::u16string_view::npos ? 0 : line_feed + 1;
      if (reply_rules::find(19, body.substr(line_start), 0).matched) {
        body = body.substr(0, line_feed == std::u16string_view::npos ? 0 : line_feed);
      }
    }
    if (!finished) {
      std::size_t end = body.size();
      while (end > 0 && body[end - 1] == u'*') --end;
      body = body.substr(0, end);
    }
    std::u16string text = strip_action_tags(body, finished);
    text = restore_starred_profanity(text, finished);
    text = reply_rules::strip_spans(text);
    text.erase(std::remove_if(text.begin(), text.end(), [](char16_t unit) { return unit >= 0x2460 && unit <= 0x2473; }),
               text.end());
    text = strip_leaked_phrases(text, finished);
    if (!finished) {
      std::size_t visible = text.size();
      while (visible > 0 && (js_text::is_space(text[visible - 1]) || text[visible - 1] == u'.')) --visible;
      text.resize(visible);
    }
    display_ = std::move(text);
    if (display_.size() <= emitted_) return {};
    std::u16string fresh = display_.substr(emitted_);
    emitted_ = display_.size();
    return fresh;
  }

 private:
  bool parse_head(bool final) {
    const std::u16string_view head = reply_rules::trim_head(buffer, final);
    std::u16string_view body;
    const js_text::Match token = reply_rules::find(14, head, 0);
    if (token.matched) {
      const std::u16string_view after = reply_rules::trim_head(head.substr(token.groups[0].second), final);
      const HeadWord style = parse_style_word(after, final);
      if (style.need_more) return false;
      body = after.substr(style.consumed);
    } else {
      const HeadWord mood = parse_mood_word(head, final);
      if (mood.need_more) return false;
      body = head.substr(mood.consumed);
    }
    if (!final && reply_rules::head_pending(body)) return false;
    if (js_text::trim_view(body).empty()) return false;
    buffer.assign(body);
    head_parsed_ = true;
    return true;
  }

  std::u16string display_;
  std::size_t emitted_ = 0;
  bool head_parsed_ = false;
};

struct FeedFigures {
  double worst_ms = 0;
  double worst_cpu_ms = 0;  // the wall figure also counts time the machine gave to others
  double total_cpu_ms = 0;
};

// Feeds the reply in 4-unit pieces, timing each piece; the final feed is timed into the total.
template <class Stream>
FeedFigures feed_in_pieces(Stream& stream, const std::u16string& reply) {
  constexpr std::size_t piece_units = 4;
  FeedFigures figures;
  stream.reset();
  const std::clock_t run_start = std::clock();
  for (std::size_t at = 0; at < reply.size(); at += piece_units) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    stream.buffer.append(reply, at, piece_units);
    benchmark::DoNotOptimize(stream.feed(false));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    figures.worst_ms = std::max(figures.worst_ms, ms);
    figures.worst_cpu_ms =
        std::max(figures.worst_cpu_ms, 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
  }
  benchmark::DoNotOptimize(stream.feed(true));
  figures.total_cpu_ms = 1000.0 * static_cast<double>(std::clock() - run_start) / CLOCKS_PER_SEC;
  return figures;
}

void report(benchmark::State& state, const FeedFigures& figures, std::size_t units) {
  state.counters["total_cpu_ms"] = figures.total_cpu_ms;
  state.counters["worst_piece_ms"] = figures.worst_ms;
  state.counters["worst_piece_cpu_ms"] = figures.worst_cpu_ms;
  state.counters["stall_limit_ms"] = 100;
  state.counters["pieces"] = static_cast<double>((units + 3) / 4);
}

// A reply fed in 4-unit pieces, with the slowest piece against the transport loop's 100 ms stall limit:
// the stream (ReplyStream) beside the whole-body stream it replaced (WholeBodyStream).
template <class Stream>
void BM_StreamFeed(benchmark::State& state) {
  const std::u16string reply = make_reply(static_cast<std::size_t>(state.range(0)));
  Stream stream;
  FeedFigures figures;
  for (auto _ : state) figures = feed_in_pieces(stream, reply);
  report(state, figures, reply.size());
}
BENCHMARK_TEMPLATE(BM_StreamFeed, ReplyStream)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StreamFeed, ReplyStream)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StreamFeed, WholeBodyStream)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StreamFeed, WholeBodyStream)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
