#include "game/world/entity_run.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "game/world/entity_labels.h"
#include "game/world/value_accessors.h"

namespace pimlet::game {
namespace {

// The three ways a merged record's kind decides which records' tags it takes: with no kind it takes
// every record's; a surface takes only those of records without a kind or of surfaces; any other
// kind takes all but the surfaces'.
int clash_class(const std::u16string& kind) {
  if (kind.empty()) return 0;
  return kind == u"environment" ? 1 : 2;
}

bool takes_tags(int clash_class, const std::u16string& kind) {
  if (clash_class == 0 || kind.empty()) return true;
  return clash_class == 1 ? kind == u"environment" : kind != u"environment";
}

}  // namespace

EntityRun::EntityRun(const std::vector<const Json*>& records, const std::vector<EntityMerge::Brought>& brought,
                     std::vector<std::size_t> places)
    : brought_(&brought), places_(std::move(places)), words_(3), words_made_(3, false) {
  for (std::size_t at = 0; at < places_.size(); ++at) {
    const Json* record = records[places_[at]];
    if (record == nullptr || !record->is_object()) continue;
    std::size_t order = 0;
    for (const auto& [key, value] : record->items()) {
      if (key != "tags") {
        if (has_value(&value)) {
          filled_[key].push_back({at, order, &value});
          ++size_;
        }
        if ((key == "name" || key == "baseName") && is_meaningful_name(&value)) {
          meaningful_[key].push_back({at, order, &value});
          ++size_;
        }
      }
      ++order;
    }
  }
}

template <typename Entry>
const Entry* EntityRun::first_from(const std::vector<Entry>& list, std::size_t at) {
  const auto found =
      std::lower_bound(list.begin(), list.end(), at, [](const Entry& entry, std::size_t index) { return entry.at < index; });
  return found != list.end() ? &*found : nullptr;
}

const EntityRun::Words& EntityRun::words_for(int clash_class) const {
  Words& words = words_[clash_class];
  if (words_made_[clash_class]) return words;
  words_made_[clash_class] = true;
  for (std::size_t at = 0; at < places_.size(); ++at) {
    const EntityMerge::Brought& record = (*brought_)[places_[at]];
    if (!takes_tags(clash_class, record.kind)) continue;
    for (std::size_t order = 0; order < record.tags.size(); ++order) {
      std::vector<Word>& seen = words[record.tags[order]];
      if (seen.empty() || seen.back().at != at) {
        seen.push_back({at, order});
        ++size_;
      }
    }
  }
  return words;
}

std::size_t EntityRun::start_of(std::size_t from) const {
  return static_cast<std::size_t>(std::lower_bound(places_.begin(), places_.end(), from) - places_.begin());
}

bool EntityRun::settles(EntityMerge& merge, std::size_t from) const {
  if (!merge.tags_merged()) return false;
  const std::size_t start = start_of(from);
  const auto brings = [&](const auto& lists, const std::string& key) {
    const auto found = lists.find(key);
    return found != lists.end() && first_from(found->second, start) != nullptr;
  };
  // The members the id forms are read from, and the kind the tags depend on.
  static const std::string kKeys[] = {"id", "targetEntityId", "entityId", "refId", "targetRefId",
                                      "name", "game", "raw", "kind"};
  for (const std::string& key : kKeys) {
    if (!merge.member_filled(key) && brings(filled_, key)) return false;
  }
  static const std::string name = "name";
  return merge.name_meaningful(name) || !brings(meaningful_, name);
}

void EntityRun::finish(EntityMerge& merge, std::size_t from) const {
  const std::size_t start = start_of(from);
  if (start == places_.size()) return;

  // Each member the record lacks takes the first value the run brings, in the order a merge of one
  // record after another would add them. "name" cannot change here; a "baseName" that is not a
  // meaningful name gives way to the first meaningful one.
  std::vector<std::tuple<std::size_t, std::size_t, const std::string*, const Json*>> fills;
  for (const auto& [key, list] : filled_) {
    if (key == "name" || key == "baseName") continue;
    const Occurrence* first = first_from(list, start);
    if (first == nullptr || merge.member_filled(key)) continue;
    fills.emplace_back(first->at, first->order, &key, first->value);
  }
  static const std::string base_name = "baseName";
  if (!merge.name_meaningful(base_name)) {
    const auto valued = filled_.find(base_name);
    const auto named = meaningful_.find(base_name);
    const Occurrence* first_valued = valued != filled_.end() ? first_from(valued->second, start) : nullptr;
    const Occurrence* first_named = named != meaningful_.end() ? first_from(named->second, start) : nullptr;
    if (merge.member_filled(base_name)) {
      if (first_named != nullptr) fills.emplace_back(first_named->at, first_named->order, &base_name, first_named->value);
    } else if (first_valued != nullptr || first_named != nullptr) {
      // Added where the first of the two comes, holding the meaningful one when there is one.
      const Occurrence* where = first_valued;
      if (where == nullptr || (first_named != nullptr && std::tie(first_named->at, first_named->order) <
                                                             std::tie(first_valued->at, first_valued->order))) {
        where = first_named;
      }
      fills.emplace_back(where->at, where->order, &base_name,
                         first_named != nullptr ? first_named->value : first_valued->value);
    }
  }
  std::sort(fills.begin(), fills.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  merge.reserve(merge.size() + fills.size());
  for (const auto& fill : fills) merge.fill(*std::get<2>(fill), *std::get<3>(fill));

  // The words the merged tags lack, in the order they first come.
  std::vector<std::tuple<std::size_t, std::size_t, const std::u16string*>> fresh;
  for (const auto& [word, seen] : words_for(clash_class(merge.kind()))) {
    const Word* first = first_from(seen, start);
    if (first == nullptr || merge.has_tag(word)) continue;
    fresh.emplace_back(first->at, first->order, &word);
  }
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  for (const auto& word : fresh) merge.fill_tag(*std::get<2>(word));
  merge.forget();
}

}  // namespace pimlet::game
