/*
 * Reads preferences.json once into an ordered JSON document and answers typed getters that fall
 * back to defaults. Writes go back through an atomic replace. load never fails: a missing or
 * unreadable file leaves an empty document, and a non-object one also marks the object dirty and
 * flags it for backup. Setters go through store, which marks the object dirty only on a real
 * change. save writes only when dirty, and first copies a broken original aside as ".bad".
 */
#include "app/preferences.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

// Files above this size are not read: preferences are a few hundred bytes.
constexpr std::uintmax_t max_file_size = 0xFFFFFF;

// A finite JSON number within ±1e9, rounded half away from zero.
std::optional<long long> frame_number(const nlohmann::ordered_json& object, const char* key) {
  // Examples: 12.5 gives 13, -12.5 gives -13, 2e9 gives nothing, and the string "12" gives nothing
  // because it is not a number.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < -1e9 || value > 1e9) return std::nullopt;
  return static_cast<long long>(std::round(value));
}

}  // namespace

Preferences Preferences::load(const std::filesystem::path& file) {
  Preferences preferences;
  preferences.file = file;
  // Only a regular file is read, and opening never waits: a FIFO at the path must not hold the start.
  const std::optional<std::string> bytes = platform::read_regular_file(file, max_file_size);
  // When nothing could be read, the empty defaults stand and the object stays clean, so nothing is
  // written until a setter changes a value.
  if (!bytes) return preferences;
  nlohmann::ordered_json parsed;
  try {
    parsed = parse_json<nlohmann::ordered_json>(*bytes);
  } catch (const JsonParseError&) {
    // A parse error becomes null, which takes the same not-an-object path below.
    parsed = nullptr;  // broken, like any other value that is not an object
  }
  if (parsed.is_object()) {
    preferences.document = std::move(parsed);
  } else {
    // Marking it dirty makes the first save replace the broken file even if no setting changes.
    preferences.dirty = true;
    preferences.keep_broken_ = true;
    std::fprintf(stderr, "Native preview: %s is not a JSON object; using default preferences\n",
                 file.filename().string().c_str());
  }
  return preferences;
}

bool Preferences::flag(const char* key, bool fallback) const {
  const auto it = document.find(key);
  // A member that is not a boolean gives the fallback, so "alwaysOnTop": 1 reads as false.
  return it != document.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

bool Preferences::always_on_top() const { return flag("alwaysOnTop", false); }
bool Preferences::audio_muted() const { return flag("audioMuted", false); }
bool Preferences::microphone_enabled() const { return flag("microphoneEnabled", true); }
bool Preferences::text_input() const { return flag("textInput", false); }

std::string Preferences::quality() const {
  const auto it = document.find("quality");
  // An unknown string such as "ultra", or a non-string, reads as "medium".
  if (it != document.end() && it->is_string() && is_quality(it->get_ref<const std::string&>())) {
    return it->get<std::string>();
  }
  return "medium";
}

// Unlike quality(), this counts a member of any type, so "quality": 5 is present here.
bool Preferences::has_quality() const { return document.contains("quality"); }

std::optional<win::FrameRecord> Preferences::jar_window_frame() const {
  const auto it = document.find("jarWindowFrame");
  if (it == document.end() || !it->is_object()) return std::nullopt;
  const auto x = frame_number(*it, "x"), y = frame_number(*it, "y");
  const auto width = frame_number(*it, "width"), height = frame_number(*it, "height");
  // Each of the four numbers must be present and valid, and a width or height of zero or less
  // discards the whole frame.
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  win::FrameRecord frame;
  frame.x = static_cast<int>(*x);
  frame.y = static_cast<int>(*y);
  frame.width = static_cast<int>(*width);
  frame.height = static_cast<int>(*height);
  const auto dpi = frame_number(*it, "dpi");
  // A missing dpi, or one outside 48–1920, gives 96.
  frame.dpi = dpi && *dpi >= 48 && *dpi <= 1920 ? static_cast<int>(*dpi) : 96;
  const auto maximized = it->find("maximized");
  frame.maximized = maximized != it->end() && maximized->is_boolean() && maximized->get<bool>();
  return frame;
}

void Preferences::store(const std::string& key, nlohmann::ordered_json value) {
  const auto it = document.find(key);
  // The type check means a stored 1.0 replaced by 1 still counts as a change and marks the object
  // dirty.
  if (it != document.end() && it->type() == value.type() && *it == value) return;
  // A new key is appended at the end of the ordered document, and an existing key keeps its
  // position.
  document[key] = std::move(value);
  dirty = true;
}

void Preferences::set_flag(const std::string& key, bool value) { store(key, value); }

void Preferences::set_quality(std::string_view quality) {
  if (is_quality(quality)) store("quality", std::string(quality));
}

void Preferences::set_model_profile(std::string_view profile) {
  if (profile == "e4b" || profile == "gemma12b") store("modelProfile", std::string(profile));
}

bool Preferences::save() {
  if (!dirty) return true;
  if (keep_broken_) {
    // The file about to be replaced could not be read, but it may hold what the user wrote by hand:
    // keep one copy beside it.
    std::filesystem::path bad = file;
    bad += ".bad";
    std::error_code ec;
    std::filesystem::copy_file(file, bad, std::filesystem::copy_options::overwrite_existing, ec);
    // Failure is logged only while the original still exists, so a file that vanished is passed
    // over in silence. keep_broken_ is cleared either way, so the copy is tried only once.
    if (ec && std::filesystem::exists(file, ec)) {
      std::fprintf(stderr, "Native preview: the unreadable %s was not kept\n", file.filename().string().c_str());
    }
    keep_broken_ = false;
  }
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. The output has a
  // 2-space indent and ends with a newline.
  const std::string bytes = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const platform::AtomicWrite result = platform::write_file_atomically(file, bytes);
  // Only a completed write clears dirty; every failed step keeps it set so the next save tries
  // again.
  switch (result.failed_at) {
    case platform::AtomicWrite::Step::done:
      dirty = false;
      return true;
    case platform::AtomicWrite::Step::create:
      std::fprintf(stderr, "Native preview: preferences not saved (create %lu)\n",
                   static_cast<unsigned long>(result.error));
      return false;
    case platform::AtomicWrite::Step::write:
      std::fprintf(stderr, "Native preview: preferences not saved (write %lu)\n",
                   static_cast<unsigned long>(result.error));
      return false;
    case platform::AtomicWrite::Step::replace:
      break;
  }
  // The replace step reaches this point through the break above.
  std::fprintf(stderr, "Native preview: preferences not saved (replace %lu)\n",
               static_cast<unsigned long>(result.error));
  return false;
}

bool is_quality(std::string_view text) { return text == "low" || text == "medium" || text == "high"; }

}  // namespace pimlet
