/*
 * Holds the picture collection in memory: stored-picture rows, awards that tie a caller key to a
 * picture, and a bounded log of applied actions. All three share one seq counter, and ids are "i"
 * plus seq minus one. load reads the saved JSON leniently, and to_json writes the same shape back.
 * Picture bytes move only through the write_picture and delete_picture hooks, keyed by seq. Rows
 * are re-sorted newest seq first after changes, and show_only and apply_action leave at most one
 * row on the easel.
 */
#include "life/picture_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "memory/member_reads.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kBadPicture = "Use a JPEG, PNG or WebP image up to 8 MB.";
constexpr const char* kCollectionFull = "The picture collection is full. Remove a picture first.";
constexpr const char* kAwardNeedsText = "A picture reward needs a key and visual description.";
constexpr const char* kUnknownPicture = "Unknown picture";
constexpr const char* kActionGone = "That picture action is no longer available.";
constexpr const char* kEaselChanged = "The displayed picture changed during the action.";

// Raises the JSON library's own type_error 302, so a wrong member type looks the same as a failed
// get.
[[noreturn]] void throw_type(const Json& value, const char* wanted) {
  throw Json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(), &value);
}

// A non-object item throws like value() on a non-object. A missing member gives null so each
// reader can apply its default.
const Json* member_of(const Json& object, const char* name) {
  if (!object.is_object()) {
    throw Json::type_error::create(306, std::string("cannot use value() with ") + object.type_name(), &object);
  }
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A number member the JSON library would take as a number (booleans too), saturated to 32 bits: a
// hand-edited file may hold 1e12 or -1e300, which a plain conversion leaves undefined.
std::int32_t read_seq(const Json& object, const char* name) {
  const Json* value = member_of(object, name);
  if (value == nullptr) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_unsigned()) {
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(value->get<std::uint64_t>(), std::numeric_limits<std::int32_t>::max()));
  }
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(number, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }
  if (value->is_number_float()) return saturating_int32(value->get<double>());
  // throw_type never returns, so nothing is returned after it.
  throw_type(*value, "number");
}

// A byte count: negative numbers give 0 and numbers past 64 bits the largest count.
std::uint64_t read_byte_count(const Json& object, const char* name) {
  const Json* value = member_of(object, name);
  if (value == nullptr) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    return number < 0 ? 0 : static_cast<std::uint64_t>(number);
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // Written as !(number > 0) so that NaN also gives 0.
    if (!(number > 0)) return 0;
    // 2^64 is the first double past the uint64 range. Anything from there up, such as 1e300,
    // saturates.
    if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
  }
  throw_type(*value, "number");
}

double read_number(const Json& object, const char* name) {
  const Json* value = member_of(object, name);
  if (value == nullptr) return 0;
  if (!value->is_number() && !value->is_boolean()) throw_type(*value, "number");
  return value->get<double>();
}

// A present member of the wrong type throws rather than taking the fallback.
std::string read_string(const Json& object, const char* name, const char* fallback) {
  const Json* value = member_of(object, name);
  if (value == nullptr) return fallback;
  if (!value->is_string()) throw_type(*value, "string");
  return value->get<std::string>();
}

bool read_bool(const Json& object, const char* name) {
  const Json* value = member_of(object, name);
  if (value == nullptr) return false;
  if (!value->is_boolean()) throw_type(*value, "boolean");
  return value->get<bool>();
}

const Json& array_member(const Json& root, const char* name) {
  return js_text::as_array(js_text::find_member(&root, name));
}

// Saturates instead of wrapping: max−5 plus 10 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Rejects an empty picture, one over max_picture_bytes, or a MIME type other than JPEG, PNG or
// WebP.
void check_picture(std::span<const std::uint8_t> data, std::string_view mime) {
  if (!is_picture_mime(mime) || data.empty() || data.size() > PictureStore::max_picture_bytes) {
    throw std::runtime_error(kBadPicture);
  }
}

}  // namespace

// seq 1 gives "i0". Widening to 64 bits keeps seq − 1 from overflowing at the lowest int32.
std::string picture_id(std::int32_t seq) { return "i" + std::to_string(static_cast<std::int64_t>(seq) - 1); }

// Inverse of picture_id: "i0" gives 1 and "i41" gives 42. A lone "i", a sign, any non-digit, or a
// value above 2147483646 gives -1. That top value is the largest whose seq still fits in int32.
std::int32_t parse_picture_id(std::string_view id) {
  if (id.size() < 2 || id.front() != 'i') return -1;
  constexpr std::int64_t top = 2'147'483'646;
  std::int64_t number = 0;
  for (const char c : id.substr(1)) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
    // Stop before a long run of digits overflows; leading zeros keep the number at 0.
    if (number > top) return -1;
  }
  return static_cast<std::int32_t>(number + 1);
}

bool is_picture_mime(std::string_view mime) {
  return mime == "image/jpeg" || mime == "image/png" || mime == "image/webp";
}

// Exactly one verb: putaway for the easel picture, display for any other.
std::vector<std::string> allowed_picture_verbs(const StoredPicture& row) {
  return {row.displayed ? "putaway" : "display"};
}

// Each run of whitespace becomes one space. Leading and trailing runs stay as a single space
// rather than being trimmed.
std::u16string collapse_js_whitespace(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  bool in_space = false;
  for (const char16_t unit : text) {
    if (js_text::is_space(unit)) {
      if (!in_space) out.push_back(u' ');
      in_space = true;
    } else {
      out.push_back(unit);
      in_space = false;
    }
  }
  return out;
}

// Empty or unparseable text leaves an empty store. A parsed object whose items hold wrong member
// types throws from the readers instead.
PictureStore PictureStore::load(PictureStoreHooks hooks, std::string_view text) {
  PictureStore store;
  store.hooks_ = std::move(hooks);
  Json root;
  if (!text.empty()) {
    try {
      root = parse_json<Json>(text);
    } catch (const JsonParseError&) {
      root = nullptr;
    }
  }
  if (root.is_object()) {
    const Json* next = js_text::find_member(&root, "nextSeq");
    const double number = next == nullptr ? NAN : js_text::value_to_number(next);
    // A missing or non-finite nextSeq starts the counter at 1.
    store.next_seq_ = std::isfinite(number) ? saturating_int32(number) : 1;
    for (const Json& item : array_member(root, "rows")) {
      StoredPicture row;
      row.seq = read_seq(item, "seq");
      row.mime = read_string(item, "mime", "");
      row.status = read_string(item, "status", "pending");
      row.error = read_string(item, "error", "");
      row.summary = js_text::utf8_to_utf16(read_string(item, "summary", ""));
      row.description = js_text::utf8_to_utf16(read_string(item, "description", ""));
      row.created = read_number(item, "created");
      row.bytes = read_byte_count(item, "bytes");
      row.displayed = read_bool(item, "displayed");
      row.id = picture_id(row.seq);
      // An inspection under way when the file was written never finished.
      if (row.status == "inspecting") row.status = "pending";
      store.rows_.push_back(std::move(row));
    }
    for (const Json& item : array_member(root, "awards")) {
      PictureAward award;
      award.seq = read_seq(item, "seq");
      award.key = read_string(item, "key", "");
      store.awards_.push_back(std::move(award));
    }
    for (const Json& item : array_member(root, "actions")) {
      PictureAction action;
      action.verb = read_string(item, "verb", "");
      action.seq = read_seq(item, "seq");
      store.actions_.push_back(std::move(action));
    }
  }
  // Raises the counter past every seq held by a row, award or action, so a new picture never
  // reuses one. Example: nextSeq 3 with a row at seq 7 gives 8.
  for (const StoredPicture& row : store.rows_) store.reserve_seqs_through(row.seq);
  for (const PictureAward& award : store.awards_) store.reserve_seqs_through(award.seq);
  for (const PictureAction& action : store.actions_) store.reserve_seqs_through(action.seq);
  store.sort_rows();
  return store;
}

void PictureStore::reserve_seqs_through(std::int32_t seq) {
  // At the largest seq nothing is left: the next take reports the sequence exhausted.
  const std::int32_t after = seq == std::numeric_limits<std::int32_t>::max() ? seq : seq + 1;
  next_seq_ = std::max(next_seq_, after);
}

std::string PictureStore::to_json() const {
  Json rows = Json::array();
  for (const StoredPicture& row : rows_) {
    rows.push_back(Json{{"seq", row.seq},
                        {"mime", row.mime},
                        {"status", row.status},
                        {"error", row.error},
                        {"summary", js_text::utf16_to_utf8(row.summary)},
                        {"description", js_text::utf16_to_utf8(row.description)},
                        {"created", row.created},
                        {"bytes", row.bytes},
                        {"displayed", row.displayed}});
  }
  Json awards = Json::array();
  for (const PictureAward& award : awards_) awards.push_back(Json{{"key", award.key}, {"seq", award.seq}});
  Json actions = Json::array();
  for (const PictureAction& action : actions_) actions.push_back(Json{{"seq", action.seq}, {"verb", action.verb}});
  Json root = Json::object();
  root["nextSeq"] = next_seq_;
  root["rows"] = std::move(rows);
  root["awards"] = std::move(awards);
  root["actions"] = std::move(actions);
  // An award key comes from the caller and may not be valid UTF-8; the file must still be written.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The list for the page leaves out description, bytes, mime and created.
Json PictureStore::page_json() const {
  Json list = Json::array();
  for (const StoredPicture& row : rows_) {
    list.push_back(Json{{"id", row.id},
                        {"summary", js_text::utf16_to_utf8(row.summary)},
                        {"status", row.status},
                        {"error", row.error},
                        {"displayed", row.displayed}});
  }
  return list;
}

// Stable, so rows with equal seq keep their relative order.
void PictureStore::sort_rows() {
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const StoredPicture& a, const StoredPicture& b) { return a.seq > b.seq; });
}

// Deletes each row's bytes through the hook, then empties rows, awards and actions. next_seq_ is
// left alone, so ids are not reused after clearing.
void PictureStore::clear() {
  if (hooks_.delete_picture) {
    for (const StoredPicture& row : rows_) hooks_.delete_picture(row.seq);
  }
  actions_.clear();
  rows_.clear();
  awards_.clear();
}

// Without a clock hook, times are 0.
double PictureStore::now() const { return hooks_.now ? hooks_.now() : 0; }

StoredPicture* PictureStore::row_of(std::int32_t seq) {
  // -1 is what every malformed id parses to; a row a hand-edited file gave that seq is still not named by it.
  if (seq == -1) return nullptr;
  const auto it = std::find_if(rows_.begin(), rows_.end(), [seq](const StoredPicture& row) { return row.seq == seq; });
  return it == rows_.end() ? nullptr : &*it;
}

const StoredPicture* PictureStore::find(std::string_view id) const {
  const std::int32_t seq = parse_picture_id(id);
  if (seq == -1) return nullptr;
  for (const StoredPicture& row : rows_) {
    if (row.seq == seq) return &row;
  }
  return nullptr;
}

// With rows sorted by descending seq, this is the newest displayed row.
const StoredPicture* PictureStore::easel() const {
  for (const StoredPicture& row : rows_) {
    if (row.displayed) return &row;
  }
  return nullptr;
}

std::int32_t PictureStore::take_seq() {
  // The seq after the largest would not fit in 32 bits; a new picture must not reuse or wrap an id.
  if (next_seq_ == std::numeric_limits<std::int32_t>::max()) throw std::overflow_error("Picture sequence exhausted");
  return next_seq_++;
}

// Shows only the given seq and clears every other flag. If no row has that seq, nothing stays
// displayed.
void PictureStore::show_only(std::int32_t seq) {
  for (StoredPicture& row : rows_) row.displayed = row.seq == seq;
  sort_rows();
}

// Calls the delete hook once per row holding the seq, so a seq repeated in a hand-edited file is
// deleted each time. Then drops those rows and any award naming the seq; actions stay.
void PictureStore::erase_rows(std::int32_t seq) {
  for (const StoredPicture& row : rows_) {
    if (row.seq == seq && hooks_.delete_picture) hooks_.delete_picture(seq);
  }
  std::erase_if(rows_, [seq](const StoredPicture& row) { return row.seq == seq; });
  std::erase_if(awards_, [seq](const PictureAward& award) { return award.seq == seq; });
}

// Count and size limits cover only rows no award points at. The new picture goes straight onto the
// easel, taking any other picture down.
std::string PictureStore::add(std::span<const std::uint8_t> data, std::string_view mime) {
  check_picture(data, mime);
  std::size_t count = 0;
  std::uint64_t total = 0;
  for (const StoredPicture& row : rows_) {
    const bool award = std::any_of(awards_.begin(), awards_.end(),
                                   [&](const PictureAward& entry) { return entry.seq == row.seq; });
    if (award) continue;
    ++count;
    total = saturating_add(total, row.bytes);
  }
  // Refused when non-award pictures already number max_uploads, or when these bytes would pass
  // max_upload_bytes.
  if (count >= max_uploads || saturating_add(total, data.size()) > max_upload_bytes) {
    throw std::runtime_error(kCollectionFull);
  }
  StoredPicture row;
  row.seq = take_seq();
  row.id = picture_id(row.seq);
  row.mime = std::string(mime);
  row.created = now();
  row.bytes = data.size();
  if (hooks_.write_picture) hooks_.write_picture(row.seq, data);
  const std::int32_t seq = row.seq;
  std::string id = row.id;
  rows_.push_back(std::move(row));
  show_only(seq);
  return id;
}

// A key seen before re-shows that award's picture and ignores the new bytes. Otherwise the bytes
// are stored as an already-read picture, with summary whitespace collapsed and both texts cut to
// their maxima. Either way, other displayed pictures are deleted, not just taken down.
std::string PictureStore::add_award(std::string_view key, std::span<const std::uint8_t> data, std::string_view mime,
                                    std::u16string_view summary, std::u16string_view description) {
  // Blank key or texts are rejected before anything changes.
  if (key.empty() || js_text::trim_view(summary).empty() || js_text::trim_view(description).empty()) {
    throw std::runtime_error(kAwardNeedsText);
  }
  const auto known = std::find_if(awards_.begin(), awards_.end(), [&](const PictureAward& award) { return award.key == key; });
  // The picture on the easel gives way to the award only once the award's picture is in place, so a
  // refused or failed award never costs the user a picture.
  const auto clear_easel_except = [this](std::int32_t keep) {
    std::vector<std::int32_t> shown;
    for (const StoredPicture& row : rows_) {
      if (row.displayed && row.seq != keep) shown.push_back(row.seq);
    }
    for (const std::int32_t seq : shown) erase_rows(seq);
  };
  if (known != awards_.end()) {
    const std::int32_t keep = known->seq;
    // If the award's row is gone, this throws before the easel is touched.
    if (row_of(keep) == nullptr) throw std::runtime_error(kUnknownPicture);
    clear_easel_except(keep);
    show_only(keep);
    return picture_id(keep);
  }
  // Checked before take_seq, so a rejected picture does not use up a seq.
  check_picture(data, mime);
  StoredPicture row;
  row.seq = take_seq();
  row.id = picture_id(row.seq);
  row.mime = std::string(mime);
  row.created = now();
  row.status = "ready";
  row.summary = collapse_js_whitespace(summary).substr(0, max_award_summary);
  row.description = std::u16string(description.substr(0, max_award_description));
  row.bytes = data.size();
  if (hooks_.write_picture) hooks_.write_picture(row.seq, data);
  // No row holds the new seq yet, so the easel is cleared of every other picture.
  clear_easel_except(row.seq);
  const std::int32_t seq = row.seq;
  std::string id = row.id;
  awards_.push_back(PictureAward{std::string(key), seq});
  rows_.push_back(std::move(row));
  show_only(seq);
  return id;
}

// A malformed or unknown id changes nothing. Status and error are always replaced; summary and
// description only when given.
void PictureStore::set_inspection(std::string_view id, std::string_view status,
                                  const std::optional<std::u16string>& summary,
                                  const std::optional<std::u16string>& description, std::u16string_view error) {
  const std::int32_t seq = parse_picture_id(id);
  for (StoredPicture& row : rows_) {
    if (seq == -1 || row.seq != seq) continue;
    row.status = std::string(status);
    if (summary) row.summary = *summary;
    if (description) row.description = *description;
    row.error = js_text::utf16_to_utf8(error);
  }
  sort_rows();
}

// Throws for an unknown id, whereas remove ignores one.
void PictureStore::display(std::string_view id) {
  const std::int32_t seq = parse_picture_id(id);
  if (row_of(seq) == nullptr) throw std::runtime_error(kUnknownPicture);
  show_only(seq);
}

void PictureStore::remove(std::string_view id) {
  const std::int32_t seq = parse_picture_id(id);
  if (seq != -1) erase_rows(seq);
  sort_rows();
}

// Checks in order that the row exists, that the verb is the one it allows, and that the easel
// still matches expected. Any failure throws before anything changes.
void PictureStore::apply_action(std::string_view id, std::string_view verb, const std::optional<std::string>& expected) {
  const std::int32_t seq = parse_picture_id(id);
  const StoredPicture* row = row_of(seq);
  const StoredPicture* shown = easel();
  if (row == nullptr) throw std::runtime_error(kActionGone);
  const std::vector<std::string> allowed = allowed_picture_verbs(*row);
  if (std::find(allowed.begin(), allowed.end(), verb) == allowed.end()) throw std::runtime_error(kActionGone);
  // No expected id needs an empty easel; otherwise the easel must show that id. Example: expected
  // "i2" while i5 is shown throws kEaselChanged.
  const bool same_easel = expected.has_value() == (shown != nullptr) && (shown == nullptr || *expected == shown->id);
  if (!same_easel) throw std::runtime_error(kEaselChanged);
  if (verb == "putaway") {
    for (StoredPicture& each : rows_) each.displayed = false;
  } else {
    for (StoredPicture& each : rows_) each.displayed = each.seq == seq;
  }
  actions_.push_back(PictureAction{seq, std::string(verb)});
  // Drops the oldest entries so only the newest max_actions remain.
  if (actions_.size() > max_actions) actions_.erase(actions_.begin(), actions_.end() - max_actions);
  sort_rows();
}

}  // namespace pimlet
