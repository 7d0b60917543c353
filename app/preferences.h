#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pimlet {
namespace win {

// The jar window's visible frame in screen pixels at its DPI, as "jarWindowFrame" stores it.
struct FrameRecord {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int dpi = 96;  // 96 when unknown
  bool maximized = false;
};

}  // namespace win

// The user's settings of the jar window in preferences.json: a JSON object read once and rewritten
// whole, atomically, when a setting changed. Members the program does not use are kept in place.
// A broken file (not a JSON object, or nested deeper than 64 levels) never stops the program: the
// defaults stand in and the next save replaces it, keeping the broken one as "preferences.json.bad".
// Used on one thread; no locking.
class Preferences {
 public:
  // Never throws for file or format problems.
  static Preferences load(const std::filesystem::path& file);

  bool always_on_top() const;       // default false
  bool audio_muted() const;         // default false
  bool microphone_enabled() const;  // default true
  bool text_input() const;          // default false
  std::string quality() const;      // "low", "medium" or "high"; "medium" for anything else
  bool has_quality() const;         // a "quality" member of any type exists
  // The saved frame, or nothing when there is no valid one.
  std::optional<win::FrameRecord> jar_window_frame() const;

  // Each stores its member (in place, or appended) and marks the document dirty unless the same
  // value of the same type is already there.
  void set_flag(const std::string& key, bool value);
  void set_quality(std::string_view quality);        // ignored unless is_quality
  void set_model_profile(std::string_view profile);  // ignored unless "e4b" or "gemma12b"

  // True when the file now holds the document (also when nothing needed writing). A failure logs
  // its step, keeps the old file and leaves the object dirty for the next try.
  bool save();

  // Open to the window's frame saving, which compares and replaces "jarWindowFrame" itself.
  std::filesystem::path file;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  bool dirty = false;

 private:
  void store(const std::string& key, nlohmann::ordered_json value);
  bool flag(const char* key, bool fallback) const;

  // The file read at load was broken: the first save keeps it as "preferences.json.bad".
  bool keep_broken_ = false;
};

// The text is exactly "low", "medium" or "high".
bool is_quality(std::string_view text);

}  // namespace pimlet
