#pragma once

// Runs one jar reply through a real ReplyPipeline in given pieces and sums up what came out: the text
// streamed to the page, the final text, the speech segments, the plan events and the error that ended
// the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/reply_pipeline.h"

namespace pimlet::test {

struct ReplyRun {
  std::vector<ResponseItem> events;    // from the first piece on (admission events left out)
  std::string error;                   // what ended the reply, "" when it completed
  std::u16string streamed;             // the kind-1 texts joined
  std::u16string final_text;           // kind 8
  std::vector<std::u16string> speech;  // kind-2 texts
  std::int32_t level = -1;             // level of the first speech segment, -1 without speech
  std::vector<std::uint32_t> kinds;
  std::optional<ReplyPlan> plan;  // kind 6
  std::vector<ReplyWant> wants;   // kind 5
  bool plan_error = false;        // kind 3 seen
};

ResponseRequest reply_request(std::string_view words = "hello", std::uint32_t kind = 1);

// UTF-8 pieces, each decoded on its own as the hand-off does.
ReplyRun run_reply(const ResponseRequest& request, const std::vector<std::string>& pieces);
ReplyRun run_reply_u16(const ResponseRequest& request, const std::vector<std::u16string>& pieces);
// The same through the hand-off ring, as the brain worker delivers it: UTF-8 pieces pushed, taken a
// ring's worth at a time, then the finish.
ReplyRun run_reply_handoff(const ResponseRequest& request, const std::vector<std::string>& pieces);
// The same with the finish's blank flag from the brain's blank test over the whole reply, as the brain's
// chat sets it: a reply judged blank is withheld.
ReplyRun run_reply_as_chat(const ResponseRequest& request, const std::vector<std::string>& pieces);
// The whole reply in one piece.
ReplyRun run_reply(std::string_view reply, std::string_view words = "hello");

// A reply cut into pieces at the given code-point boundaries (UTF-16 offsets that never split a pair).
std::vector<std::u16string> split_at(std::u16string_view text, const std::vector<std::size_t>& cuts);
// Offsets of every code point boundary inside the text.
std::vector<std::size_t> code_point_boundaries(std::u16string_view text);

}  // namespace pimlet::test
