#include <string>

#include "memory/cached_memory_store.h"
#include "memory/memory_text.h"
#include "text/js_json.h"

namespace pimlet {

const std::u16string_view saved_memories_header = u"END OF EXAMPLES\nACTUAL SAVED MEMORIES FOR THIS CONVERSATION\n";

namespace {

// The block sits in the cached system prompt of every turn; it must stay small next to the context.
constexpr std::size_t kSavedBlockBytes = 768;
constexpr std::size_t kSavedMemories = 8;

}  // namespace

void CachedMemoryStore::render_saved_memories() {
  const MemoryRecord* name = nullptr;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->key == u"human:name") {
      name = &*it;
      break;
    }
  }
  if (name != nullptr) {
    std::vector<MemoryRecord> ordered{*name};
    for (MemoryRecord& record : saved) {
      if (record.key != u"human:name") ordered.push_back(std::move(record));
    }
    saved = std::move(ordered);
  }

  std::u16string accumulated;
  std::size_t bytes = utf8_length(saved_memories_header);
  std::vector<MemoryRecord> kept;
  for (MemoryRecord& record : saved) {
    if (kept.size() >= kSavedMemories) break;
    std::u16string line = render_memory_line(record);
    line += u'\n';
    const std::size_t line_bytes = utf8_length(line);
    // A long line is skipped, not the end: a later, shorter one may still fit.
    if (bytes + line_bytes > kSavedBlockBytes) continue;
    bytes += line_bytes;
    accumulated += line;
    kept.push_back(std::move(record));
  }
  saved = std::move(kept);
  saved_text = accumulated.empty() ? std::u16string() : std::u16string(saved_memories_header) + accumulated;
}

std::u16string CachedMemoryStore::recall_for_prompt(std::u16string_view /*query*/) {
  std::u16string text;
  // The system prompt already carries the block when it was installed unchanged.
  if (!persona.installed_saved_text || *persona.installed_saved_text != saved_text) text = saved_text;
  bool first = true;
  for (const MemoryRecord& record : records) {
    if (!record.is_game_record()) continue;
    text += first ? u"RECALLED\n" : u"\n";
    first = false;
    text += u"- Observed: ";
    text += js_text::quote_js_string(record.text);
  }
  if (!first) text += u'\n';
  return text;
}

}  // namespace pimlet
