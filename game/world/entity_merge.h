#pragma once

// Records of one entity merged one after another into one record. A snapshot may hold a thousand
// records of one id, each bringing a tag or a member of its own: each merge working out afresh where
// the record's members are and which tags it has would cost the whole record every time, so a world
// of a thousand records would hold the transport thread for seconds. What a merge reads of the
// record is kept beside it instead, and each merge costs the size of the record it brings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

class EntityMerge {
 public:
  // The record must change only through this object while it is in use; it is read on the first add.
  explicit EntityMerge(Json& merged) : merged_(&merged) {}
  EntityMerge(const EntityMerge&) = delete;
  EntityMerge& operator=(const EntityMerge&) = delete;

  // What a merge reads of the record it brings besides its members: worked out once for a record that
  // a list merges into many others.
  struct Brought {
    std::u16string kind;               // lowered
    std::vector<std::u16string> tags;  // lowered and trimmed, blanks left out
    static Brought of(const Json* record);
  };

  // Fills what the record lacks from the second and adds the second's tags it lacks (none when one
  // of the two is a surface and the other is not); true when a member the id forms are read from was
  // set. The same as merge_entity_into.
  bool add(const Json* second);
  // The same, with what was worked out of the second beforehand.
  bool add(const Json* second, const Brought& brought);
  // Room for this many members without growing the record: a caller that knows how many records may
  // follow saves copying every member each time it grows.
  void reserve(std::size_t members);
  std::size_t size() const;  // members of the record
  // has_identity of the record, read again only after a merge set a member it is read from.
  bool identified();
  // The record's member, found without a search through its members; null when it has none.
  const Json* member(const std::string& key);

  // For filling in a run of records at once (EntityRun), after at least one add.
  bool member_filled(const std::string& key);     // has_value of the member
  bool name_meaningful(const std::string& key);   // is_meaningful_name of the member
  const std::u16string& kind() { return lowered_kind(); }
  bool tags_merged() const { return tags_read_ && tags_written_; }
  bool has_tag(const std::u16string& word) const { return tag_set_.count(word) != 0; }
  // The last changes of a run, which keep nothing of what a later merge would read: a member set in
  // place or added last, and a word the merged tags lack (only while tags_merged()). Then forget().
  void fill(const std::string& key, const Json& value);
  void fill_tag(const std::u16string& word);
  // Reads the record afresh on its next use.
  void forget();

 private:
  struct Member {
    std::int8_t filled = -1;      // has_value of the member's value: -1 not yet read
    std::int8_t meaningful = -1;  // is_meaningful_name of a name's value: -1 not yet read
  };

  void read_record();
  Json& value_at(std::size_t place);
  Json* find(const std::string& key);
  // Sets the member, replacing its value in place or adding it last.
  void set(const std::string& key, const Json& value);
  bool filled(std::size_t place);
  bool meaningful(std::size_t place);
  const std::u16string& lowered_kind();
  bool add(const Json* second, const Brought& brought, const Json* tags_to_read);
  // The words the record's tags lack, appended in order; `each_word` calls its argument with every word
  // brought.
  template <typename EachWord>
  void add_tags(EachWord each_word);

  Json* merged_;
  bool read_ = false;
  std::unordered_map<std::string, std::size_t> places_;  // each member's place in the record
  std::vector<Member> members_;                          // by place
  std::optional<std::u16string> lowered_kind_;
  std::optional<bool> identified_;
  // The record's tags as a merge writes them: lowered, trimmed, without repeats. Once the record's
  // "tags" member is that list (`tags_written_`), a merge only appends what it brings.
  std::unordered_set<std::u16string> tag_set_;
  bool tags_read_ = false;
  bool tags_written_ = false;
};

}  // namespace pimlet::game
