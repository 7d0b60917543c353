/*
 * EntityMerge fills a merged record from a second record. It keeps the merged record's own filled
 * members and replaces a name only with a more meaningful one. read_record builds cached state:
 * places_ maps each key to its position, members_ holds per-member filled and meaningful flags,
 * and the lowered kind and tag set are kept. forget drops this cache, and set keeps it in step as
 * members change. add returns whether a member that identity is read from was set, and then drops
 * the cached identified_ answer. Tags from both records are joined lowered, trimmed and without
 * repeats, unless the kinds clash over "environment".
 */
#include "game/world/entity_merge.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/world/entity_labels.h"
#include "game/world/value_accessors.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// The members an entity's id forms and identity are read from.
bool names_entity(std::string_view key) {
  // Any one of these being set can change the id forms, which is why add reports it.
  for (std::string_view name : {"id", "targetEntityId", "entityId", "refId", "targetRefId", "name", "game", "raw"}) {
    if (key == name) return true;
  }
  return false;
}

// Whether the tags are already the words, as words_to_json would write them.
bool same_words(const Json* tags, const std::vector<std::u16string>& words) {
  // Order and exact text count: ["tree","flora"] is not ["flora","tree"], and "Tree" is not
  // "tree".
  if (tags == nullptr || !tags->is_array() || tags->size() != words.size()) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Json& tag = (*tags)[i];
    if (!tag.is_string() || tag.get_ref<const std::string&>() != js_text::to_utf8(words[i])) return false;
  }
  return true;
}

}  // namespace

// Tags [" Tree", "", "tree"] give ["tree", "tree"]. Repeats are kept here and dropped later by
// add_tags through tag_set_.
EntityMerge::Brought EntityMerge::Brought::of(const Json* record) {
  Brought brought{lowered_text(js_text::member(record, "kind")), {}};
  for (const Json& element : js_text::as_array(js_text::member(record, "tags"))) {
    std::u16string word = lowered_trimmed_text(&element);
    if (!word.empty()) brought.tags.push_back(std::move(word));
  }
  return brought;
}

bool EntityMerge::add(const Json* second) {
  // Only the kind beforehand: the tags are read as they are merged, without a list of them.
  const Brought kind_only{lowered_text(js_text::member(second, "kind")), {}};
  return add(second, kind_only, js_text::member(second, "tags"));
}

// Only the brought tags are used; the second record's "tags" member is not read.
bool EntityMerge::add(const Json* second, const Brought& brought) { return add(second, brought, nullptr); }

bool EntityMerge::add(const Json* second, const Brought& brought, const Json* tags_to_read) {
  if (second == merged_) {
    // The record would read itself while it changes: it is merged as a copy.
    *merged_ = merge_entity(merged_, second);
    read_ = false;
    identified_.reset();
    return true;
  }
  // A merged value that is no object is replaced by an empty one, and the cache made for the old
  // value is dropped.
  if (!merged_->is_object()) {
    *merged_ = Json::object();
    read_ = false;
    identified_.reset();
  }
  if (!read_) read_record();
  // Read from the record before any member changes.
  const std::u16string& kind = lowered_kind();
  const std::u16string& other_kind = brought.kind;
  // "environment" against "tree" clashes; "tree" against an empty kind, or "tree" against "plant",
  // does not.
  const bool clash = !kind.empty() && !other_kind.empty() && kind != other_kind &&
                     (kind == u"environment" || other_kind == u"environment");

  const Json::object_t& extra = js_text::as_object(second).get_ref<const Json::object_t&>();
  // Room first for the members the second may add: growing the record copies every member (the
  // keys are const), so it at least doubles and a run of merges copies it a few times only.
  reserve(merged_->size() + extra.size() + 1);

  bool named = false;
  for (const auto& [key, value] : extra) {
    // Tags are never copied as a member; add_tags below joins them.
    if (key == "tags") continue;
    const auto at = places_.find(key);
    const bool present = at != places_.end();
    // A placeholder name such as "Tree" gives way to "Pine Tree" even though it is filled.
    const bool better_name = (key == "name" || key == "baseName") && !(present && meaningful(at->second)) &&
                             is_meaningful_name(&value);
    // Any other key is set only when it is absent or empty in the record, and the second's value
    // has a value.
    if (!better_name && ((present && filled(at->second)) || !has_value(&value))) continue;
    set(key, value);
    named = named || names_entity(key);
  }
  // Tags are left to here: the loop keeps the record's own.
  if (clash) {
    // No words are taken from the second record, but the record's own tags are still read and
    // normalised.
    add_tags([](const auto&) {});
  } else if (tags_to_read != nullptr) {
    add_tags([&](const auto& take) {
      for (const Json& element : js_text::as_array(tags_to_read)) take(lowered_trimmed_text(&element));
    });
  } else {
    add_tags([&](const auto& take) {
      for (const std::u16string& word : brought.tags) take(word);
    });
  }
  if (named) identified_.reset();
  return named;
}

// Growth at least doubles: with capacity 8 and 9 members needed, room for 16 is made.
void EntityMerge::reserve(std::size_t members) {
  if (!merged_->is_object()) return;
  Json::object_t& record = merged_->get_ref<Json::object_t&>();
  if (members > record.capacity()) record.reserve(std::max(members, 2 * record.capacity()));
}

std::size_t EntityMerge::size() const { return merged_->is_object() ? merged_->size() : 0; }

// Cached until an add that sets a naming member, a replacement of the record, or forget.
bool EntityMerge::identified() {
  if (!identified_) identified_ = has_identity(merged_);
  return *identified_;
}

// Null when the record is no object.
const Json* EntityMerge::member(const std::string& key) {
  if (!merged_->is_object()) return nullptr;
  if (!read_) read_record();
  return find(key);
}

bool EntityMerge::member_filled(const std::string& key) {
  if (!read_) read_record();
  const auto at = places_.find(key);
  return at != places_.end() && filled(at->second);
}

bool EntityMerge::name_meaningful(const std::string& key) {
  if (!read_) read_record();
  const auto at = places_.find(key);
  return at != places_.end() && meaningful(at->second);
}

// The member's cached flags and the key index are left as they are; forget drops them.
void EntityMerge::fill(const std::string& key, const Json& value) {
  if (Json* present = find(key)) {
    *present = value;
  } else {
    merged_->get_ref<Json::object_t&>().emplace_back(key, value);
  }
}

// The "tags" member must already exist in the key index.
void EntityMerge::fill_tag(const std::u16string& word) { find("tags")->push_back(js_text::to_utf8(word)); }

void EntityMerge::forget() {
  read_ = false;
  identified_.reset();
}

// The index maps each key to its position. Each member's flags are computed on first ask in filled
// and meaningful.
void EntityMerge::read_record() {
  const Json::object_t& members = merged_->get_ref<const Json::object_t&>();
  places_.clear();
  places_.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) places_.emplace(members.begin()[i].first, i);
  members_.assign(members.size(), Member{});
  lowered_kind_.reset();
  tag_set_.clear();
  tags_read_ = false;
  tags_written_ = false;
  read_ = true;
}

Json& EntityMerge::value_at(std::size_t place) {
  // By place: the object's own operator[] takes a key.
  return merged_->get_ref<Json::object_t&>().begin()[static_cast<std::ptrdiff_t>(place)].second;
}

Json* EntityMerge::find(const std::string& key) {
  const auto at = places_.find(key);
  return at != places_.end() ? &value_at(at->second) : nullptr;
}

// The index entry is added before the append, so it holds the new member's position. Replacing a
// value clears that member's cached flags.
void EntityMerge::set(const std::string& key, const Json& value) {
  Json::object_t& members = merged_->get_ref<Json::object_t&>();
  if (const auto at = places_.find(key); at != places_.end()) {
    value_at(at->second) = value;
    members_[at->second] = Member{};
  } else {
    places_.emplace(key, members.size());
    members.emplace_back(key, value);
    members_.emplace_back();
  }
  // A new kind makes the cached lowered kind stale.
  if (key == "kind") lowered_kind_.reset();
}

bool EntityMerge::filled(std::size_t place) {
  Member& member = members_[place];
  if (member.filled < 0) member.filled = has_value(&value_at(place)) ? 1 : 0;
  return member.filled == 1;
}

bool EntityMerge::meaningful(std::size_t place) {
  Member& member = members_[place];
  if (member.meaningful < 0) {
    member.meaningful = is_meaningful_name(&value_at(place)) ? 1 : 0;
  }
  return member.meaningful == 1;
}

const std::u16string& EntityMerge::lowered_kind() {
  if (!lowered_kind_) lowered_kind_ = lowered_text(find("kind"));
  return *lowered_kind_;
}

template <typename EachWord>
void EntityMerge::add_tags(EachWord each_word) {
  // The first call reads the record's own tags into tag_set_ without repeats. It rewrites "tags"
  // only when the member is not already in that form: ["Tree","tree"] becomes ["tree"].
  if (!tags_read_) {
    tags_read_ = true;
    std::vector<std::u16string> own;
    for (const Json& element : js_text::as_array(find("tags"))) {
      std::u16string word = lowered_trimmed_text(&element);
      if (!word.empty() && tag_set_.insert(word).second) own.push_back(std::move(word));
    }
    tags_written_ = same_words(find("tags"), own);
    if (!tags_written_ && !own.empty()) {
      set("tags", words_to_json(own));
      tags_written_ = true;
    }
  }
  // Once the record's "tags" member is in merged form, a word it lacks is appended to it.
  Json* tags = tags_written_ ? find("tags") : nullptr;
  // Words gathered while the record has no tags list are written together as a new list below.
  std::vector<std::u16string> fresh;
  each_word([&](const std::u16string& word) {
    if (word.empty() || !tag_set_.insert(word).second) return;
    if (tags != nullptr) {
      tags->push_back(js_text::to_utf8(word));
    } else {
      fresh.push_back(word);
    }
  });
  if (fresh.empty()) return;
  set("tags", words_to_json(fresh));
  tags_written_ = true;
}

}  // namespace pimlet::game
