/*
 * Tests the conversation text helpers: strict UTF-8 to UTF-16 decoding and lenient encoding back,
 * prefixed GUID strings, JSON quoting of UTF-16 text, base64 of 16-bit samples, reply plans as
 * JSON, the local time stamp line and whole-file reads. Each test calls one free function and
 * checks its exact output. Decoding failures are expected as std::invalid_argument carrying a
 * fixed message.
 */
#include "conversation/conversation_text.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/conversation_doubles.h"
#include "tests/support/hostile_local.h"

namespace pimlet {
namespace {

// Decoding accepts the two-byte form of NUL and an encoded lone high surrogate, giving one code
// unit each. A stray continuation byte, an 0xF8 lead byte, a cut-off sequence and a bad second
// byte each throw their own message.
TEST(ConversationText, StrictUtf8ToUtf16) {
  const struct {
    std::string bytes;
    std::u16string units;
    const char* error;
  } cases[] = {
      {"\xC3\xA9", u"\u00e9", nullptr},
      {"\xF0\x9F\x98\x80", u"\U0001F600", nullptr},
      {std::string("\xC0\x80", 2), std::u16string(1, u'\0'), nullptr},
      {"\xED\xA0\x80", std::u16string(1, char16_t(0xD800)), nullptr},
      {"", u"", nullptr},
      {"\x80", u"", "invalid UTF-8"},
      {"a\xF8", u"", "invalid UTF-8"},
      {"\xE2\x82", u"", "truncated UTF-8"},
      {"\xC3\x41", u"", "invalid UTF-8 continuation"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      try {
        utf8_to_utf16(c.bytes);
        ADD_FAILURE() << "no error for " << c.error;
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), c.error);
      }
    } else {
      EXPECT_EQ(utf8_to_utf16(c.bytes), c.units);
    }
  }
}

// Encoding does not throw on an unpaired surrogate. A high one followed by a letter, or a lone low
// one, becomes the three-byte replacement character.
TEST(ConversationText, Utf16ToUtf8) {
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xD83D), u'A'}), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDE00))), "\xEF\xBF\xBD");
}

TEST(ConversationText, GuidForm) {
  const std::regex form("summoning:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = new_guid_string();
  // 46 is the ten characters of the prefix plus the 36 of the hyphenated GUID.
  EXPECT_EQ(first.size(), 46u);
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(new_guid_string(), first);
}

TEST(ConversationText, QuoteJsonU16) {
  const struct {
    std::u16string text;
    std::u16string quoted;
  } cases[] = {
      {u"", u"\"\""},
      {u"a\tb", u"\"a\\u0009b\""},
      {u"line\nfeed", u"\"line\\u000afeed\""},
      {u"say \"hi\" \\ there", u"\"say \\\"hi\\\" \\\\ there\""},
      {u"\u2028", u"\"\u2028\""},
      {u"\x1f\x7f", u"\"\\u001f\x7f\""},
      {std::u16string(1, char16_t(0xD800)) + u"\U0001F600", u"\"" + std::u16string(1, char16_t(0xD800)) + u"\U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_json_u16(c.text), c.quoted);
}

TEST(ConversationText, Base64OfSamples) {
  const std::int16_t one[] = {0x0102};
  const std::int16_t two[] = {-1, 0x0102};
  // Samples go out low byte first: 0x0102 becomes bytes 02 01, encoded as AgE= with one pad, and
  // -1 puts FF FF ahead of them.
  EXPECT_EQ(base64_encode(one, 1), "AgE=");
  EXPECT_EQ(base64_encode(two, 2), "//8CAQ==");
  EXPECT_EQ(base64_encode(nullptr, 0), "");
}

TEST(ConversationText, PlanToJson) {
  ReplyPlan single;
  single.first = {u"E", std::nullopt};
  // nlohmann::json dumps keys in sorted order, which fixes these strings. A rest holding one step
  // adds nothing; only the two-step rest yields a steps array.
  EXPECT_EQ(plan_to_json(single).dump(), R"({"code":"E","target":null})");
  ReplyPlan one_step = single;
  one_step.rest = std::vector<ReplyAction>{{u"E", u"bowl"}};
  EXPECT_EQ(plan_to_json(one_step).dump(), R"({"code":"E","target":null})");
  ReplyPlan two = single;
  two.first.target = u"bowl";
  two.rest = std::vector<ReplyAction>{{u"E", u"bowl"}, {u"F", std::nullopt}};
  EXPECT_EQ(plan_to_json(two).dump(),
            R"({"code":"E","steps":[{"code":"E","target":"bowl"},{"code":"F","target":null}],"target":"bowl"})");
}

TEST(ConversationText, LocalTimeStamp) {
  EXPECT_TRUE(std::regex_match(local_time_stamp(),
                               std::regex(R"(\[Local time: \d{4}-\d{2}-\d{2} \d{2}:\d{2}; [^\]]*\]\n)")))
      << local_time_stamp();
}

TEST(ConversationText, ReadTextFile) {
  test::ConversationTempDir folder;
  const std::string bytes("a\r\n\0b", 5);
  std::ofstream(folder.path() / "f", std::ios::binary) << bytes;
  std::ofstream(folder.path() / "empty", std::ios::binary);
  EXPECT_EQ(read_text_file(folder.path() / "f"), bytes);
  EXPECT_EQ(read_text_file(folder.path() / "empty"), "");
  EXPECT_EQ(read_text_file(folder.path() / "missing"), "");
  EXPECT_EQ(read_text_file(folder.path()), "");
  ASSERT_TRUE(test::make_fifo(folder.path() / "fifo"));
  // The FIFO has no writer, so an ordinary open would block. The call must return empty at once,
  // as it does for a missing path and a directory.
  EXPECT_EQ(read_text_file(folder.path() / "fifo"), "") << "refused without waiting for a writer";
}

}  // namespace
}  // namespace pimlet
