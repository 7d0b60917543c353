/*
 * Loads the companion's story library, a JSON array of records from an embedded asset parsed once
 * per process, and seeds it into a backstory list as lore records. seed_backstory first brings
 * existing records up to newer library revisions, then appends the opening stories they lack, then
 * draws random library stories until more than nine stories other than the bell story are held.
 * Every added record takes the source id and time of the first existing record, or the seed text
 * and now for an empty list, so later seeds join the first one.
 */
#include "memory/backstory.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "text/embedded_asset.h"
#include "text/js_json.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

// Index passed to embedded_asset to get the library's text.
constexpr std::size_t kStoryAsset = 7;
// Seeding stops once more than this many stories (the bell story aside) are held.
constexpr std::size_t kSeededStories = 9;

// Matches by story id; the opening step checks ids, while the random step checks the derived
// "backstory:" key.
bool holds_id(const std::vector<MemoryRecord>& records, std::u16string_view id) {
  return std::any_of(records.begin(), records.end(), [&](const MemoryRecord& r) { return r.id == id; });
}

bool holds_key(const std::vector<MemoryRecord>& records, std::u16string_view key) {
  return std::any_of(records.begin(), records.end(), [&](const MemoryRecord& r) { return r.key == key; });
}

// A copy of the library story whose source "backstory" is what the recall code looks for and what
// the store's saved-memory candidates skip; its key is "backstory:" plus the story id.
MemoryRecord backstory_record(const MemoryRecord& story, std::u16string_view source_id, double at) {
  MemoryRecord record = story;
  record.key = u"backstory:" + story.id;
  record.kind = u"lore";
  record.source = u"backstory";
  record.sourceId = std::u16string(source_id);
  record.importance = 2;
  record.at = at;
  return record;
}

}  // namespace

const std::u16string_view kOpeningStoryIds[4] = {u"bakery-alley", u"lighthouse-winter", u"sausage-heist", u"red-kite"};

std::vector<MemoryRecord> parse_backstory_library(std::string_view text) {
  const auto document = parse_json<nlohmann::json>(text);
  if (!document.is_array()) {
    // Same error id and message form as the JSON library's own type errors.
    throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + document.type_name(),
                                             &document);
  }
  std::vector<MemoryRecord> library;
  library.reserve(document.size());
  for (const nlohmann::json& element : document) library.push_back(read_memory_record(element));
  return library;
}

const std::vector<MemoryRecord>& backstory_library() {
  // Parsed on the first call; if parsing throws, the static stays uninitialized and the next call
  // tries again.
  static const std::vector<MemoryRecord> library = parse_backstory_library(embedded_asset(kStoryAsset));
  return library;
}

std::vector<MemoryRecord> seed_backstory(const std::function<double()>& random,
                                         const std::vector<MemoryRecord>& existing, double now,
                                         std::u16string_view seed_text) {
  return seed_backstory(backstory_library(), random, existing, now, seed_text);
}

std::vector<MemoryRecord> seed_backstory(const std::vector<MemoryRecord>& library,
                                         const std::function<double()>& random,
                                         const std::vector<MemoryRecord>& existing, double now,
                                         std::u16string_view seed_text) {
  // New stories join an earlier seed under its summoning id and time.
  const std::u16string source_id = existing.empty() ? std::u16string(seed_text) : existing.front().sourceId;
  const double at = existing.empty() ? now : existing.front().at;

  std::vector<MemoryRecord> result = existing;
  for (MemoryRecord& record : result) {
    const auto story =
        std::find_if(library.begin(), library.end(), [&](const MemoryRecord& s) { return s.id == record.id; });
    // Only a strictly newer library revision overwrites content; key, source, importance, time and
    // recall order stay, and the keyword caches are cleared so the new text is scanned again.
    if (story == library.end() || story->revision <= record.revision) continue;
    record.text = story->text;
    record.tags = story->tags;
    record.thread = story->thread;
    record.intention = story->intention;
    record.feeling = story->feeling;
    record.revision = story->revision;
    record.clear_keyword_caches();
  }

  for (const std::u16string_view id : kOpeningStoryIds) {
    if (holds_id(result, id)) continue;
    const auto story = std::find_if(library.begin(), library.end(), [&](const MemoryRecord& s) { return s.id == id; });
    // An opening id missing from the library is skipped.
    if (story != library.end()) result.push_back(backstory_record(*story, source_id, at));
  }

  // Each pass adds one story not yet held by key, so the loop ends at ten non-bell records or when
  // the library runs out; from an empty list that is four opening stories, then six draws.
  for (;;) {
    const auto held =
        std::count_if(result.begin(), result.end(), [](const MemoryRecord& r) { return r.id != kBellStoryId; });
    if (static_cast<std::size_t>(held) > kSeededStories) break;
    std::vector<const MemoryRecord*> candidates;
    for (const MemoryRecord& story : library) {
      if (story.id != kBellStoryId && !holds_key(result, u"backstory:" + story.id)) candidates.push_back(&story);
    }
    if (candidates.empty()) break;
    add_random_backstory(result, candidates, random, source_id, at);
  }
  return result;
}

void add_random_backstory(std::vector<MemoryRecord>& result, const std::vector<const MemoryRecord*>& candidates,
                          const std::function<double()>& random, std::u16string_view source_id, double at) {
  if (candidates.empty()) return;
  const double count = static_cast<double>(candidates.size());
  // Example: 5 candidates and random() = 0.43 give floor(2.15) = 2; 1.0 gives 5, clamped to index
  // 4; a negative or NaN draw, or no source, gives index 0.
  const double drawn = std::floor(count * (random ? random() : 0.0));
  // A source outside [0, 1) still picks a candidate.
  std::size_t index = 0;
  if (drawn >= count) {
    index = candidates.size() - 1;
  } else if (drawn > 0) {
    index = static_cast<std::size_t>(drawn);
  }
  result.push_back(backstory_record(*candidates[index], source_id, at));
}

std::u16string render_backstory_recall(const MemoryRecord& record) {
  std::u16string text =
      u"RECALLED PAST\n- Your life before this summoning: " + js_text::quote_js_string(record.text) + u"\n";
  // The feeling line appears only when the story has a feeling.
  if (!record.feeling.empty()) {
    text += u"- Your private feelings about this memory: " + js_text::quote_js_string(record.feeling) + u"\n";
  }
  return text;
}

}  // namespace pimlet
