#pragma once

// The page's view of the brain's work: a typing prefill's result and a finished chat's memory use.

#include <nlohmann/json_fwd.hpp>

#include "brain/facade/brain_response.h"

namespace pimlet {

// "brain_prefill" of a typing result: how = how, tokens = entry tokens, reused = reused tokens,
// ms = elapsed, skipped, cached = reused from a cached entry, why = the skip reason and error only
// when not empty.
nlohmann::json typing_message(const brain::Typing& typing);

// "brain_memory" of a finished chat. The session reports fifteen figures for fourteen keys:
// footprint = total, own = model, active = the model bytes of the limit test, cache, peak = peak total,
// budget, ceiling = hard limit (all in MiB), snapshots = entries, sheds = full drops, evictions
// {budget = eviction passes, pressure = drops keeping typing, invalid = typing blocks dropped,
// commit = drops after chats}, overCeiling = over limit; the peak of the model alone is not sent.
nlohmann::json memory_message(const llama::Session::MemoryReport& report, const brain::Reply& reply);

}  // namespace pimlet
