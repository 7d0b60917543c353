#pragma once

// The jar's picture collection: the uploads and the reward pictures brought home from games, the one on
// the easel, and the page's picture actions, kept as images.json. The pictures' bytes live with the
// owner, written and removed through its hooks.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

struct PictureStoreHooks {
  // Wall-clock milliseconds since 1970; empty means 0.
  std::function<double()> now;
  // Stores the bytes under seq or throws, in which case the picture is not added; empty stores nothing.
  std::function<void(std::int32_t seq, std::span<const std::uint8_t> data)> write_picture;
  // Removes the bytes stored under seq; empty does nothing.
  std::function<void(std::int32_t seq)> delete_picture;
};

struct StoredPicture {
  std::int32_t seq = 0;
  std::string id;
  std::string mime;
  // "pending", "inspecting", "ready" or "failed"; the store sets whatever its caller gives.
  std::string status = "pending";
  std::string error;
  std::u16string summary = u"picture awaiting inspection";
  std::u16string description;
  double created = 0;
  std::uint64_t bytes = 0;
  bool displayed = false;
};

struct PictureAward {
  std::string key;
  std::int32_t seq = 0;
};

struct PictureAction {
  std::int32_t seq = 0;
  std::string verb;
};

// A spoken picture command: verb "display", "putaway" or "N" (a picture command nothing can be done for).
struct PictureCommand {
  std::string verb;
  std::optional<std::string> id;
  std::u16string note;
};

// "i" and the decimal seq - 1, computed in 64 bits so seq INT32_MIN still has an id.
std::string picture_id(std::int32_t seq);
// The seq an id names, or -1: "i" and ASCII digits only, the number at most 2,147,483,646.
std::int32_t parse_picture_id(std::string_view id);
bool is_picture_mime(std::string_view mime);
// Only "putaway" for the picture on the easel, only "display" for any other.
std::vector<std::string> allowed_picture_verbs(const StoredPicture& row);
// Every run of JavaScript white space becomes one space; nothing is trimmed.
std::u16string collapse_js_whitespace(std::u16string_view text);
// Trimmed, lower-cased, collapsed, without end punctuation, the address, politeness and a trailing please.
std::u16string normalize_picture_command(std::u16string_view text);
// "zero" to "nine" as 0 to 9, anything else -1.
int number_word_index(std::u16string_view word);

class PictureStore {
 public:
  static constexpr std::size_t max_picture_bytes = 8'388'608;
  static constexpr std::size_t max_uploads = 100;
  static constexpr std::uint64_t max_upload_bytes = 134'217'728;
  static constexpr std::size_t max_award_summary = 120;
  static constexpr std::size_t max_award_description = 4000;
  static constexpr std::size_t max_actions = 256;

  PictureStore() = default;

  // Builds the store from the text of images.json: text that is not a JSON object gives an empty store;
  // a record or member of the wrong JSON type throws the JSON library's type error. The next seq is
  // past every seq the file names, whatever its "nextSeq" says, so no stored picture is written over.
  static PictureStore load(PictureStoreHooks hooks, std::string_view text);
  std::string to_json() const;
  // The page's list: id, summary, status, error and displayed of every row, newest first.
  nlohmann::ordered_json page_json() const;

  // Each returns the new picture's id. Throws std::runtime_error with the user-facing message when the
  // picture is refused, std::overflow_error "Picture sequence exhausted" when no seq is left, and passes
  // the write hook's error on.
  std::string add(std::span<const std::uint8_t> data, std::string_view mime);
  std::string add_award(std::string_view key, std::span<const std::uint8_t> data, std::string_view mime,
                        std::u16string_view summary, std::u16string_view description);

  const StoredPicture* find(std::string_view id) const;
  void set_inspection(std::string_view id, std::string_view status, const std::optional<std::u16string>& summary,
                      const std::optional<std::u16string>& description, std::u16string_view error);
  void display(std::string_view id);
  void remove(std::string_view id);
  void apply_action(std::string_view id, std::string_view verb, const std::optional<std::string>& expected);
  // No new picture takes seq or any seq below it.
  void reserve_seqs_through(std::int32_t seq);
  // Deletes every picture's bytes and empties the store; nextSeq stays, so no id is used twice.
  void clear();
  void sort_rows();

  std::optional<PictureCommand> parse_spoken_command(std::u16string_view text) const;
  // The stored-picture list or the visual evidence the words ask for, or empty text.
  std::u16string prompt_sections(std::u16string_view text) const;

  const std::vector<StoredPicture>& rows() const { return rows_; }
  std::int32_t next_seq() const { return next_seq_; }
  const std::vector<PictureAward>& awards() const { return awards_; }
  const std::vector<PictureAction>& actions() const { return actions_; }

 private:
  double now() const;
  StoredPicture* row_of(std::int32_t seq);
  // The first row on the easel, or null.
  const StoredPicture* easel() const;
  std::int32_t take_seq();
  void show_only(std::int32_t seq);
  void erase_rows(std::int32_t seq);

  PictureStoreHooks hooks_;
  std::vector<StoredPicture> rows_;
  std::int32_t next_seq_ = 1;
  std::vector<PictureAward> awards_;
  std::vector<PictureAction> actions_;
};

}  // namespace pimlet
