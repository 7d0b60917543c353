/*
 * Tests ScriptedClips::load, which reads voices/pimlet/scripted.json under a base folder, skips
 * entries that do not list pocket-tts among their engines, reads each named raw 16-bit PCM file,
 * checks it against its sha256 digest and stores its samples under clip_key(text, style).
 * ClipFolder builds such a folder in a temporary base, and its clip writes one file and returns
 * the matching manifest entry. The tests cover the manifest size cap, the JSON shape, the skipping
 * rules, the per-file checks and the total memory cap; any single faulty entry fails the whole
 * load.
 */
#include "speech/scripted_clips.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/speech_text.h"
#include "tests/support/hostile_local.h"
#include "tests/support/speech_clips.h"
#include "tests/support/speech_fixtures.h"
#include "text/json_parse.h"

namespace pimlet::pocket {
namespace {

namespace fs = std::filesystem;

// A clips base with its voices/pimlet folder.
class ClipFolder {
 public:
  ClipFolder() { fs::create_directories(dir()); }
  fs::path base() const { return base_.path(); }
  fs::path dir() const { return base_.path() / "voices" / "pimlet"; }
  void manifest(const std::string& text) const { test::write_bytes(dir() / "scripted.json", text); }
  // A clip file and its used entry.
  nlohmann::json clip(const std::string& name, const std::string& bytes, const std::string& text,
                      const std::string& style = "happy") const {
    // pocket-tts is listed second, so the engines check is a membership test, not a check of the
    // first item.
    test::write_bytes(dir() / name, bytes);
    return {{"engines", {"other", "pocket-tts"}},
            {"file", name},
            {"sha256", test::sha256_hex(bytes)},
            {"style", style},
            {"text", text}};
  }

 private:
  test::SpeechTempDir base_;
};

// Little-endian 16-bit samples where sample i holds i - 1000, so 2400 samples run from -1000 to
// 1399 and take 4800 bytes.
std::string pcm(std::size_t samples) {
  std::string bytes;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i) - 1000);
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>(v >> 8);
  }
  return bytes;
}

// Returns the std::runtime_error message from load, or an empty string when it succeeds; other
// exception types escape.
std::string load_error(const ClipFolder& folder) {
  try {
    ScriptedClips::load(folder.base());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ScriptedClips, ManifestPresenceSizeAndShape) {
  {
    ClipFolder folder;
    EXPECT_EQ(ScriptedClips::load(folder.base()).size(), 0u);  // no manifest
  }
  struct Case {
    const char* what;
    std::string manifest;
    std::string error;  // empty: an empty set
  };
  // An empty array padded with spaces to exactly kManifestLimit bytes still parses; one more byte
  // goes over the cap.
  std::string exact = "[]";
  exact.resize(ScriptedClips::kManifestLimit, ' ');
  const std::vector<Case> cases = {
      {"exactly 1 MiB", exact, ""},
      {"one byte more", exact + " ", "Scripted speech memory limit exceeded"},
      {"an object", "{}", "Invalid scripted speech manifest"},
      {"empty array", "[]", ""},
      {"skipped entries are not read",
       R"([{}, {"engines": null}, {"engines": false}, {"engines": ""}, {"engines": 0}, {"engines": 0.0},
           {"engines": ["other"], "file": "missing.pcm"}])",
       ""},
      {"engines as a string", R"([{"engines": "pocket-tts"}])", "Invalid scripted speech engines"},
      {"engines true", R"([{"engines": true}])", "Invalid scripted speech engines"},
      {"missing clip file",
       R"([{"engines": ["pocket-tts"], "file": "missing.pcm", "sha256": "", "style": "", "text": ""}])",
       "Cannot read scripted speech asset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipFolder folder;
    folder.manifest(c.manifest);
    EXPECT_EQ(load_error(folder), c.error);
  }
  // Truncated JSON, an entry without its other fields and a non-object element fail inside the
  // JSON reader, so only that something is thrown is checked.
  for (const char* broken : {"", "[", "[{\"engines\": [\"pocket-tts\"]}]", "[1]"}) {
    SCOPED_TRACE(broken);
    ClipFolder folder;
    folder.manifest(broken);
    EXPECT_ANY_THROW(ScriptedClips::load(folder.base()));  // the JSON reader's own errors
  }
  {
    ClipFolder folder;
    // Nesting 100 arrays deep is refused with JsonParseError.
    folder.manifest(std::string(100, '[') + std::string(100, ']'));
    EXPECT_THROW(ScriptedClips::load(folder.base()), JsonParseError);
  }
}

TEST(ScriptedClips, ClipsAreCheckedAndStoredUnderTheirKeys) {
  ClipFolder folder;
  nlohmann::json entries = nlohmann::json::array();
  // "Hello  world..." normalises to the same text as the next entry, so both clips share one key.
  entries.push_back(folder.clip("one.pcm", pcm(100), "Hello  world..."));
  entries.push_back(folder.clip("two.pcm", pcm(2400), "Hello world…"));  // same key: replaces the first
  entries.push_back(folder.clip("three.pcm", pcm(10), "Bye.", "sad"));
  folder.manifest(entries.dump());
  const ScriptedClips clips = ScriptedClips::load(folder.base());
  // Only the clips still stored count: 2400 × 2 + 10 × 2 = 4820 bytes, and the replaced 200-byte
  // clip is not included.
  EXPECT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips.total_bytes(), 4800u + 20u);
  // Lookups match the style as well as the text.
  const auto hello = clips.find(clip_key("Hello world…", "happy"));
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->size(), 2400u);
  // The first and last samples confirm byte order and that the second file won.
  EXPECT_EQ((*hello)[0], -1000);
  EXPECT_EQ((*hello)[2399], 1399);
  EXPECT_FALSE(clips.find(clip_key("Hello world…", "sad")));
  EXPECT_TRUE(clips.find(clip_key("Bye.", "sad")));
}

TEST(ScriptedClips, FaultyClipsFailTheWholeLoad) {
  struct Case {
    const char* what;
    std::string bytes;
    bool upper_digest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"odd size", pcm(2400) + "x", false, "Invalid cached Pimlet speech"},
      {"digest in upper case", pcm(2400), true, "Invalid cached Pimlet speech"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipFolder folder;
    nlohmann::json entry = folder.clip("a.pcm", c.bytes, "Hi.");
    // An uppercase hex digest is refused, so the digest comparison is exact and case-sensitive.
    if (c.upper_digest) {
      auto digest = entry["sha256"].get<std::string>();
      for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      entry["sha256"] = digest;
    }
    folder.manifest(nlohmann::json::array({entry}).dump());
    EXPECT_EQ(load_error(folder), c.error);
  }
  {
    SCOPED_TRACE("a wrong digest");
    ClipFolder folder;
    nlohmann::json entry = folder.clip("a.pcm", pcm(10), "Hi.");
    // The file is rewritten after its digest was taken, so the stored digest no longer matches.
    test::write_bytes(folder.dir() / "a.pcm", pcm(11));
    folder.manifest(nlohmann::json::array({entry}).dump());
    EXPECT_EQ(load_error(folder), "Invalid cached Pimlet speech");
  }
  {
    SCOPED_TRACE("256 MiB together");
    ClipFolder folder;
    nlohmann::json entries = nlohmann::json::array({folder.clip("a.pcm", pcm(2400), "Hi.")});
    // A sparse file one even step past what is left: refused by its size before it is read.
    const fs::path big = folder.dir() / "big.pcm";
    test::write_bytes(big, "");
    // kClipsLimit - 4800 is exactly what the first clip leaves free; the extra 2 bytes keep the
    // size even, so the total cap is what refuses it, not the odd-size check.
    fs::resize_file(big, ScriptedClips::kClipsLimit - 4800 + 2);
    entries.push_back(
        {{"engines", {"pocket-tts"}}, {"file", "big.pcm"}, {"sha256", ""}, {"style", "x"}, {"text", "y"}});
    folder.manifest(entries.dump());
    EXPECT_EQ(load_error(folder), "Scripted speech memory limit exceeded");
  }
  {
    SCOPED_TRACE("a FIFO and a folder are not read");
    ClipFolder folder;
    // Neither a FIFO nor a directory is read as a clip file.
    ASSERT_TRUE(test::make_fifo(folder.dir() / "fifo.pcm"));
    fs::create_directories(folder.dir() / "folder.pcm");
    for (const char* name : {"fifo.pcm", "folder.pcm"}) {
      folder.manifest(nlohmann::json::array(
                          {{{"engines", {"pocket-tts"}}, {"file", name}, {"sha256", ""}, {"style", ""}, {"text", ""}}})
                          .dump());
      EXPECT_EQ(load_error(folder), "Cannot read scripted speech asset");
    }
    fs::remove(folder.dir() / "scripted.json");
    // The manifest itself is held to the same rule.
    ASSERT_TRUE(test::make_fifo(folder.dir() / "scripted.json"));
    EXPECT_EQ(load_error(folder), "Cannot read scripted speech asset");
  }
}

}  // namespace
}  // namespace pimlet::pocket
