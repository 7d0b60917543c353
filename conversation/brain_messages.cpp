/*
 * Turns a typing prefill result and a memory report into JSON messages for the page. Byte counts
 * are reported in whole megabytes.
 */
#include "conversation/brain_messages.h"

#include <nlohmann/json.hpp>

namespace pimlet {
namespace {

// The shift rounds down. For example, 1,572,864 bytes gives 1.
std::uint64_t megabytes(std::uint64_t bytes) { return bytes >> 20; }

}  // namespace

nlohmann::json typing_message(const brain::Typing& typing) {
  const llama::SessionTypingResult& result = typing.typing;
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "brain_prefill";
  message["partial"] = true;
  message["how"] = result.how;
  // Reports the tokens the whole entry holds, not only those decoded this time.
  message["tokens"] = result.entry_tokens;
  message["reused"] = result.reused_tokens;
  message["ms"] = typing.elapsed_ms;
  message["skipped"] = result.skipped;
  message["cached"] = result.reused;
  // why and error appear only when they are non-empty.
  if (!result.reason.empty()) message["why"] = result.reason;
  if (!typing.error.empty()) message["error"] = typing.error;
  return message;
}

nlohmann::json memory_message(const llama::Session::MemoryReport& report, const brain::Reply& reply) {
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "brain_memory";
  message["footprintMb"] = megabytes(report.total_bytes);
  message["ownMb"] = megabytes(report.model_bytes);
  message["activeMb"] = megabytes(report.limit_test_bytes);
  message["cacheMb"] = megabytes(report.cache_bytes);
  message["peakMb"] = megabytes(report.peak_total_bytes);
  message["budgetMb"] = megabytes(report.memory_budget);
  message["ceilingMb"] = megabytes(report.hard_limit);
  message["snapshots"] = report.entries;
  message["sheds"] = report.dropped_all;
  // The four eviction counters are grouped under one object.
  message["evictions"] = {{"budget", report.eviction_passes},
                          {"pressure", report.dropped_keeping_typing},
                          {"invalid", report.dropped_typing_blocks},
                          {"commit", report.dropped_after_chats}};
  message["overCeiling"] = report.over_limit;
  message["tokens"] = reply.tokens;
  message["fromTyping"] = reply.from_typing;
  return message;
}

}  // namespace pimlet
