/*
 * Drops the oldest turns so only the newest `keep` remain; a negative keep counts as zero and
 * empties the history.
 */
#include "brain/session/gemma_context.h"

#include <algorithm>

namespace pimlet {

void GemmaContext::trim() {
  const std::size_t kept = static_cast<std::size_t>(std::max<std::int32_t>(keep, 0));
  if (turns.size() > kept) turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(kept));
}

}  // namespace pimlet
