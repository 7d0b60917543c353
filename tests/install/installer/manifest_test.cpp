/*
 * Checks the helpers that read and vet a download list given as JSON. These are the typed field
 * readers that fall back to 0 or empty, the payload reader, the whole-document reader, the path
 * and part-name rules, the digest format and presence checks, exact path lookup, and
 * models_complete's check of an installed folder. Cases sit in tables, with SCOPED_TRACE naming
 * the failing entry. Only the last test touches the disk, in a temporary folder it removes again.
 */
#include "install/installer/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/failure.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A well-formed digest of 64 lowercase hex digits, used wherever a valid sha256 value is needed.
constexpr char kDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Manifest, SizesAreOnlyPlainNonNegativeIntegers) {
  const struct {
    const char* value;  // JSON text of "bytes"; null pointer: key missing
    std::uint64_t size;
  } cases[] = {
      {"123", 123},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 0},  // past 64 bits the parser keeps a float
      {"1.5e9", 0},
      {"1500000000.0", 0},
      {"\"123\"", 0},
      {"-5", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    const json element = c.value ? json::parse(std::string("{\"bytes\":") + c.value + "}") : json::object();
    EXPECT_EQ(json_size_field(element, "bytes"), c.size);
  }
  // A non-object element also reads as size 0 rather than throwing.
  EXPECT_EQ(json_size_field(json::array({1}), "bytes"), 0u);
  EXPECT_EQ(json_size_field(json(7), "bytes"), 0u);
}

TEST(Manifest, StringsReadAsEmptyUnlessTheyAreStrings) {
  const json element = {{"path", "models/asr/enc.bin"}, {"sha256", 5}, {"name", nullptr}};
  EXPECT_EQ(json_string_field(element, "path"), "models/asr/enc.bin");
  // Numbers and null are not converted: any non-string field reads as empty, and so does any key
  // of a non-object element.
  EXPECT_EQ(json_string_field(element, "sha256"), "");
  EXPECT_EQ(json_string_field(element, "name"), "");
  EXPECT_EQ(json_string_field(element, "missing"), "");
  EXPECT_EQ(json_string_field(json::array({"path"}), "path"), "");
  EXPECT_EQ(json_string_field(json("path"), "path"), "");
}

TEST(Manifest, PayloadDefaultsToModelsAndRefusesOtherTypes) {
  // With no payload key the result is models, and an empty string comes back as it is. A payload
  // of any other JSON type throws json::type_error rather than reading as empty.
  EXPECT_EQ(manifest_payload(json::parse(R"({"files":[]})")), "models");
  EXPECT_EQ(manifest_payload(json::parse(R"({"payload":"app"})")), "app");
  EXPECT_EQ(manifest_payload(json::parse(R"({"payload":""})")), "");
  for (const char* text : {R"({"payload":5})", R"({"payload":null})", R"({"payload":["models"]})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(manifest_payload(json::parse(text)), json::type_error);
  }
}

TEST(Manifest, ReadsOnlyAnObjectWithAFilesArray) {
  // 100000 nested brackets at top level, and 5000 nested inside files, must both be refused with
  // the usual message rather than crash the parser.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_in_files = R"({"files":[)" + std::string(5000, '[') + std::string(5000, ']') + "]}";
  const struct {
    std::string body;
    bool readable;
  } cases[] = {
      {R"({"files":[],"totalBytes":5})", true},
      {R"({"files":[{"path":"a"}],"other":{"x":1}})", true},
      {R"([{"files":[]}])", false},
      {R"({"files":{}})", false},
      {R"({"files":null})", false},
      {R"({"totalBytes":5})", false},
      {"", false},
      {"{\"files\":[]", false},
      {"not json", false},
      {deep, false},
      {deep_in_files, false},
      {R"({"files":[]} trailing)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // test::failure runs the call and returns its error text, empty when nothing failed; every
    // unreadable body must give the one user message.
    const std::string error = test::failure([&] { read_manifest(c.body); });
    EXPECT_EQ(error, c.readable ? "" : "The download list could not be read.");
  }
}

TEST(Manifest, PathRulesKeepFilesInsideTheSetFolder) {
  const struct {
    std::string path;
    bool unsafe;
  } cases[] = {
      {"models/asr/enc.bin", false},
      {"smart-turn.onnx", false},
      {"pocket/voices/a b.bin", false},
      {".hidden/file", false},
      {"", true},
      {"a/../b", true},
      {"..", true},
      {"a/..", true},
      {"a..b", true},  // any "..", as the rule is written
      {"/x", true},
      {"/etc/passwd", true},
      {"c:x", true},
      {"C:/Windows/x", true},
      {"a\\b", true},
      {"..\\x", true},
      {"a//b", true},
      {"a/", true},
      {"./a", true},
      {"a/./b", true},
      {".", true},
      {std::string("a\0b", 3), true},
      {"a\nb", true},
      {"a\x7f", true},
      {"con:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Accepted paths are relative, with single slashes and no . segments. Rejected paths include
    // empty ones, absolute ones, any .., colons as in c:x and con:, backslashes, empty or trailing
    // segments, and control bytes including NUL, newline and DEL.
    EXPECT_EQ(is_unsafe_path(c.path), c.unsafe);
  }
}

TEST(Manifest, PartNamesArePlainFileNames) {
  const struct {
    std::string name;
    bool unsafe;
  } cases[] = {
      {"enc.bin.part0", false},
      {"part-01", false},
      {"", true},
      {".", true},
      {"..", true},
      {"a/b", true},
      {"../a", true},
      {"a..b", true},
      {"c:x", true},
      {"a\\b", true},
      {std::string("a\0", 2), true},
      {"a\tb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Part names must be a single plain segment: no slash, no . or .., no .. anywhere, no colon,
    // no backslash and no control bytes such as NUL or tab.
    EXPECT_EQ(is_unsafe_part_name(c.name), c.unsafe);
  }
}

TEST(Manifest, DigestsMustBeSixtyFourLowercaseHexDigits) {
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // is_sha256_hex needs exactly 64 characters from 0-9a-f, so upper case, 63 or 65 characters, or
  // a g all fail.
  EXPECT_TRUE(is_sha256_hex(kDigest));
  EXPECT_FALSE(is_sha256_hex(""));
  EXPECT_FALSE(is_sha256_hex(upper));
  EXPECT_FALSE(is_sha256_hex(std::string(kDigest).substr(1)));
  EXPECT_FALSE(is_sha256_hex(std::string(kDigest) + "0"));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));

  const std::string d = kDigest;
  const struct {
    std::string files;
    bool valid;
  } cases[] = {
      {"[]", true},
      {R"([{"path":"a","bytes":1,"sha256":")" + d + R"("}])", true},
      {R"([{"path":"a","sha256":")" + d + R"(","parts":[{"name":"a.0"},{"name":"a.1","sha256":")" + d + R"("}]}])",
       true},
      {R"([{"path":"a","bytes":1}])", false},
      {R"([{"path":"a","sha256":""}])", false},
      {R"([{"path":"a","sha256":5}])", false},
      {R"([{"path":"a","sha256":")" + upper + R"("}])", false},
      {R"([{"path":"a","sha256":")" + d + R"("},{"path":"b"}])", false},
      {R"([{"path":"a","sha256":")" + d + R"(","parts":[{"name":"a.0","sha256":""}]}])", false},
      {R"([{"path":"a","sha256":")" + d + R"(","parts":[{"name":"a.0","sha256":null}]}])", false},
      {R"(["a"])", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    EXPECT_EQ(manifest_digests_valid(json::parse(c.files)), c.valid);
  }
}

TEST(Manifest, ListsPathComparesWholePathsExactly) {
  // Only object entries with a string path are compared, byte for byte. A bare string entry, a
  // numeric path and a name key never match, and a non-array files value matches nothing.
  const json files = json::parse(R"([{"path":"gemma/model.gguf"},"gemma/x",{"path":5},{"name":"asr"}])");
  EXPECT_TRUE(manifest_lists_path(files, "gemma/model.gguf"));
  for (const char* name : {"gemma/model", "Gemma/model.gguf", "gemma/model.gguf/", "gemma/x", "asr", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(manifest_lists_path(files, name));
  }
  EXPECT_FALSE(manifest_lists_path(json::object({{"path", "asr"}}), "asr"));
}

TEST(Manifest, ModelsCompleteOnlyWithAllSixEntries) {
  const fs::path root = fs::temp_directory_path() /
                        ("pimlet-models-complete-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(root);
  // The non-ASCII folder name checks that models_complete handles a UTF-8 path.
  const fs::path folder = root / "mödels";  // UTF-8 in the folder name
  fs::create_directories(folder);
  const struct {
    const char* entry;
    bool is_file;
  } entries[] = {{"asr", false},           {"smart-turn.onnx", true}, {"gemma", false}, {"gemma-assistant", true},
                 {"pocket/models", false}, {"pocket/voices", true}};
  // u8string gives the path as UTF-8 bytes, the form passed to models_complete.
  const std::string folder_utf8 = reinterpret_cast<const char*>(folder.u8string().c_str());
  // Created in reverse, so each earlier entry is the one still missing until the very last.
  for (int i = 5; i >= 0; --i) {
    EXPECT_FALSE(models_complete(folder_utf8)) << "before " << entries[i].entry;
    const fs::path path = folder / entries[i].entry;
    fs::create_directories(path.parent_path());
    if (entries[i].is_file) {
      std::ofstream(path) << "x";
    } else {
      fs::create_directory(path);
    }
  }
  EXPECT_TRUE(models_complete(folder_utf8));
  // Removing a single entry makes the folder incomplete again; a folder that does not exist is
  // incomplete too.
  fs::remove(folder / "pocket" / "voices");
  EXPECT_FALSE(models_complete(folder_utf8));
  EXPECT_FALSE(models_complete(reinterpret_cast<const char*>((root / "none").u8string().c_str())));
  fs::remove_all(root);
}

}  // namespace
}  // namespace pimlet
