#pragma once

// The records one set of id forms reaches in a list, read once for every record merged with them. A
// snapshot may hold a hundred forward targets that each merge with the same three hundred records,
// each record bringing a member and a tag of its own: merging them one by one for every target costs
// the whole run each time. Once a merged record can no longer change its forms, what the rest of the
// run brings is its first filled value of each member and its tags in order of first appearance, so
// the rest is filled in at once from here.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "game/world/entity_merge.h"

namespace pimlet::game {

using Json = nlohmann::ordered_json;

class EntityRun {
 public:
  // The records at `places` (ascending, no repeats) of `records`, with what was worked out of each.
  EntityRun(const std::vector<const Json*>& records, const std::vector<EntityMerge::Brought>& brought,
            std::vector<std::size_t> places);

  // Whether no record of the run at or after `from` can change the merged record's id forms or kind,
  // and its tags are in merged form: then finish gives what merging the rest one by one would.
  bool settles(EntityMerge& merge, std::size_t from) const;
  // The merge of every record of the run at or after `from` into the merged record, one after another,
  // for a merged record the run settles.
  void finish(EntityMerge& merge, std::size_t from) const;
  // Occurrences held, for a bound on what a list keeps.
  std::size_t size() const { return size_; }

 private:
  struct Occurrence {
    std::size_t at;     // index into places_
    std::size_t order;  // the member's or the tag's place in its record
    const Json* value;
  };
  struct Word {
    std::size_t at;
    std::size_t order;
  };
  using Words = std::unordered_map<std::u16string, std::vector<Word>>;

  // The first occurrence at or after the index, or null.
  template <typename Entry>
  static const Entry* first_from(const std::vector<Entry>& list, std::size_t at);
  const Words& words_for(int clash_class) const;

  std::size_t start_of(std::size_t from) const;

  const std::vector<EntityMerge::Brought>* brought_;
  mutable std::size_t size_ = 0;
  std::vector<std::size_t> places_;
  std::unordered_map<std::string, std::vector<Occurrence>> filled_;      // per member: records with a value
  std::unordered_map<std::string, std::vector<Occurrence>> meaningful_;  // "name" and "baseName"
  // Per kind of the merged record (none, a surface, any other): the tags of the records whose kind
  // does not clash with it, made on first use.
  mutable std::vector<Words> words_;
  mutable std::vector<bool> words_made_;
};

}  // namespace pimlet::game
