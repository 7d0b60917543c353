/*
 * Builds a small tokenizer folder on disk (a byte-level vocabulary, a merges list and a config of
 * added tokens) and checks QwenTokenizer against it. The checks cover how text is split into
 * pieces before merging, how merges are ranked and unknown symbols dropped, how ids map back to
 * bytes, how the transcription prompt is framed and budgeted, and which inputs and files are
 * refused with which messages. The helpers build each file from code so a test can swap one of
 * them for a broken variant. Folder writes the files into a temp directory for the constructor to
 * read, and pieces() encodes given parts one by one to state what a correct split must produce.
 */
#include "ear/engine/qwen_tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/engine/utf16_text.h"
#include "tests/support/ear_files.h"
#include "tests/support/hostile_local.h"
#include "text/json_parse.h"

namespace pimlet::ear {
namespace {

// The byte-level form of each byte, as the tokenizer's own table spells it.
std::string byte_char(unsigned char b) {
  // Bytes in the printable ranges keep their own value as code point; every other byte takes the
  // next code point from 256 upward, in byte order. So byte 0 becomes 256, newline (the 11th such
  // byte) becomes 266, and the space, the 33rd (bytes 0 to 32), becomes 288.
  std::uint32_t extra = 256;
  for (std::uint32_t c = 0; c < 256; ++c) {
    const bool printable = (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || c >= 174;
    const std::uint32_t cp = printable ? c : extra++;
    // Returning here means the counter has only advanced for non-printable bytes below b.
    if (c == b) return utf8_from_code_point(cp);
  }
  // The loop reaches every value from 0 to 255, so no byte ends up here.
  return {};
}

const std::string kSpace = byte_char(' ');  // "Ġ"
const std::string kFeed = byte_char('\n');  // "Ċ"

// Every byte at id 1000 + its value except 'z', a few merged tokens, and merges that would cross the
// piece boundaries if the text were not split there.
nlohmann::json small_vocabulary() {
  nlohmann::json vocab = nlohmann::json::object();
  // 'z' is left without an id so MergesAndUnknownSymbols can show a symbol with no vocabulary
  // entry.
  for (int b = 0; b < 256; ++b) {
    if (b != 'z') vocab[byte_char(static_cast<unsigned char>(b))] = 1000 + b;
  }
  // Each merged token is reachable only through a line in small_merges that builds it.
  for (const auto& [text, id] : std::vector<std::pair<std::string, int>>{
           {"he", 2000}, {"ll", 2001}, {"llo", 2002}, {"hello", 2003}, {kSpace + "w", 2004}, {"or", 2005},
           {kSpace + "wor", 2006}, {"ld", 2007}, {kSpace + "world", 2008}, {"o" + kSpace, 2009},
           {kSpace + kSpace, 2010}, {"a" + kFeed, 2011}, {kFeed + "b", 2012}, {kSpace + "b", 2013}, {"yz", 2014},
           {"xy", 2015}, {"\xC3\x83\xC2\xA9-\xE6\x97\xA5", 2016}}) {
    vocab[text] = id;
  }
  // 8948 is also the second id of the fixed prompt in the Prompt test.
  vocab["system"] = 8948;
  return vocab;
}

std::string small_merges() {
  // Ranks follow line order after the header, so "o Ġ" ranks first, ahead of every merge that
  // builds "hello". Encoded as one piece, "hello world" would join the "o" and the space. The "he
  // llo" line ends in CR LF and must still merge, since encode("hello world") is expected to give
  // 2003. The "a b c" line has three fields and, as the "two spaces only" case in RefusedFiles
  // shows, yields no merge.
  return "#version: 0.2\n"
         "o " + kSpace + "\n" + kSpace + " " + kSpace + "\n" + "a " + kFeed + "\n" + kFeed + " b\n" +
         "h e\nl l\nll o\nhe llo\r\n" + kSpace + " w\no r\n" + kSpace + "w or\nl d\n" + kSpace + "wor ld\n" +
         kSpace + " b\n" + "x y\n" + "y z\n" + "x y\n" +  // the repeated "x y" ranks after "y z"
         "a b c\n\n#comment\n";
}

nlohmann::json added_tokens() {
  nlohmann::json added = nlohmann::json::object();
  for (const auto& [id, text] : std::vector<std::pair<int, std::string>>{{151644, "<|im_start|>"},
                                                                          {151645, "<|im_end|>"},
                                                                          {151669, "<|audio_start|>"},
                                                                          {151670, "<|audio_end|>"},
                                                                          {151676, "<|audio_pad|>"},
                                                                          {151704, "<asr_text>"}}) {
    // Keys are decimal ids as strings; RefusedFiles shows that a non-numeric or oversized key
    // fails in the string-to-int conversion.
    added[std::to_string(id)] = {{"content", text}, {"special", true}};
  }
  return {{"added_tokens_decoder", added}, {"model_max_length", 131072}};
}

struct Folder {
  test::EarTempDir dir;
  // An empty config string leaves tokenizer_config.json out altogether, so the tokenizer must load
  // from the other two files alone.
  Folder(const std::string& vocab = small_vocabulary().dump(), const std::string& merges = small_merges(),
         const std::string& config = added_tokens().dump()) {
    dir.write("vocab.json", vocab);
    dir.write("merges.txt", merges);
    if (!config.empty()) dir.write("tokenizer_config.json", config);
  }
};

// encode_piece appends the ids of one piece without splitting it. Concatenating the parts
// therefore gives what encode must return when the text splits exactly into those parts.
std::vector<std::int32_t> pieces(const QwenTokenizer& t, const std::vector<std::string>& parts) {
  std::vector<std::int32_t> ids;
  for (const auto& p : parts) t.encode_piece(p, ids);
  return ids;
}

TEST(QwenTokenizer, SplitsBeforeLoneWhiteSpace) {
  Folder folder;
  const QwenTokenizer tokenizer(folder.dir.path(), 65536, 4096);
  const struct {
    std::string text;
    std::vector<std::string> parts;
    bool split_matters;
  } cases[] = {
      {"hello world", {"hello", " world"}, true},
      {"a  b", {"a", " ", " b"}, true},
      {"a\nb", {"a", "\nb"}, true},
      {"a\tb", {"a", "\tb"}, false},
      {"a\r\nb", {"a\r\nb"}, false},
      {"   ", {" ", " ", " "}, true},
      {"o \xCC\x81w", {"o \xCC\x81w"}, false},  // a space with a combining mark is one character
      {"", {}, false},
  };
  // When split_matters is set, encoding the whole text as one piece must differ. For "a\nb" whole,
  // "a Ċ" outranks "Ċ b", giving 2011 then b, whereas the split gives a then 2012. For "a  b" and
  // "   " whole, "Ġ Ġ" would join two spaces. The tab and CR LF cases have no merge that crosses,
  // so only the split is checked.
  for (const auto& c : cases) {
    const auto got = tokenizer.encode(c.text);
    EXPECT_EQ(got, pieces(tokenizer, c.parts)) << c.text;
    if (c.split_matters) EXPECT_NE(got, pieces(tokenizer, {c.text})) << c.text;
  }
  EXPECT_EQ(tokenizer.encode("hello world"), (std::vector<std::int32_t>{2003, 2008}));
}

TEST(QwenTokenizer, MergesAndUnknownSymbols) {
  Folder folder;
  const QwenTokenizer tokenizer(folder.dir.path(), 65536, 4096);
  // In "xyz" the second "x y" line gives x y a rank after y z, so y z joins first and x stays
  // alone. In "a b c", "Ġ b" makes 2013, while the other space keeps its byte id because no merge
  // joins it to c.
  const struct {
    std::string piece;
    std::vector<std::int32_t> ids;
  } cases[] = {
      {"xyz", {1000 + 'x', 2014}},  // the later "x y" line ranks after "y z"
      {"az", {1000 + 'a'}},         // 'z' is not in the vocabulary: dropped without notice
      {"lll", {2001, 1000 + 'l'}},  // non-overlapping, from the left
      {"a b c", {1000 + 'a', 2013, 1000 + ' ', 1000 + 'c'}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(tokenizer, {c.piece}), c.ids) << c.piece;
}

TEST(QwenTokenizer, IdBytes) {
  Folder folder;
  const QwenTokenizer tokenizer(folder.dir.path(), 65536, 4096);
  const auto& bytes = tokenizer.id_bytes();
  // 151705 is one past 151704, the highest id in any of the files, so the table has an entry for
  // every added token.
  ASSERT_EQ(bytes.size(), 151705U);
  const struct {
    std::int32_t id;
    std::string text;
  } cases[] = {
      {2008, " world"}, {1000 + '\n', "\n"}, {151645, ""}, {151704, "<asr_text>"}, {1000 + 0xE9, "\xE9"},
      {2016, "\xC3\xA9-\xE6\x97\xA5"},  // byte characters back to bytes; other characters unchanged
      {5000, ""},                       // no entry
  };
  // <|im_end|> comes back empty while <asr_text> keeps its text, so the test does not expect every
  // added token to be mapped alike.
  for (const auto& c : cases) EXPECT_EQ(bytes[c.id], c.text) << c.id;
}

TEST(QwenTokenizer, Prompt) {
  Folder folder;
  // 198, 872 and 77091 appear in no file the folder writes, so build_prompt must produce them
  // without looking them up.
  const std::vector<std::int32_t> fixed = {151644, 8948, 198,    151645, 198,    151644, 872, 198,
                                           151669, 151670, 151645, 198, 151644, 77091, 198, 151704};
  // With a budget of 20, the 16 frame ids plus four one-byte tokens fit exactly.
  const QwenTokenizer tokenizer(folder.dir.path(), 65536, 20);
  // Index 8 holds 151669 and index 9 holds 151670, so with no text both audio_position and
  // suffix_start point at the slot right after audio start.
  const auto empty = tokenizer.build_prompt("", std::nullopt);
  EXPECT_EQ(empty.ids, fixed);
  EXPECT_EQ(empty.audio_position, 9U);
  EXPECT_EQ(empty.suffix_start, 9U);

  // The text ids go at indices 3 to 6, between the first 198 and 151645, shifting everything after
  // by four: 9 + 4 = 13.
  const auto four = tokenizer.build_prompt("abcd", std::nullopt);
  EXPECT_EQ(four.ids.size(), 20U);
  EXPECT_EQ(four.audio_position, 13U);
  EXPECT_EQ(std::vector<std::int32_t>(four.ids.begin() + 3, four.ids.begin() + 7),
            (std::vector<std::int32_t>{1000 + 'a', 1000 + 'b', 1000 + 'c', 1000 + 'd'}));
  EXPECT_EQ(std::vector<std::int32_t>(four.ids.end() - 2, four.ids.end()), (std::vector<std::int32_t>{198, 151704}));
  // Five text ids would need 21 ids against the budget of 20.
  try {
    tokenizer.build_prompt("abcde", std::nullopt);
    ADD_FAILURE() << "five context ids fit a budget of 20";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "prompt budget exceeded");
  }

  const QwenTokenizer roomy(folder.dir.path(), 65536, 4096);
  const auto english = roomy.build_prompt("", std::string("en"));
  const auto language = roomy.encode("language en");
  // The language ids sit at index 15 up to the last slot, after the 198 at index 14 and before the
  // closing 151704, which adds exactly their count to the 16.
  ASSERT_EQ(english.ids.size(), 16 + language.size());
  EXPECT_EQ(std::vector<std::int32_t>(english.ids.begin() + 15, english.ids.end() - 1), language);
  EXPECT_EQ(english.ids.back(), 151704);
}

TEST(QwenTokenizer, RefusedText) {
  Folder folder;
  // 8 caps the text in bytes and 3 caps the tokens. "abcdefghi" is 9 bytes, "abcd" becomes 4 byte
  // tokens because no merge joins them, and a 9-byte language exceeds 8.
  const QwenTokenizer tokenizer(folder.dir.path(), 8, 3);
  const struct {
    std::string text;
    std::optional<std::string> language;
    const char* message;
  } cases[] = {
      {"\xC0", std::nullopt, "invalid UTF-8"},
      {"\xE0\x80\x80", std::nullopt, "invalid UTF-8"},
      {"\xED\xA0\x80", std::nullopt, "invalid UTF-8"},
      {"\xF4\x90\x80\x80", std::nullopt, "invalid UTF-8"},
      {"a\xE2\x82", std::nullopt, "invalid UTF-8"},
      {"\x80", std::nullopt, "invalid UTF-8"},
      {"abcdefghi", std::nullopt, "text budget exceeded"},
      {"abcd", std::nullopt, "token budget exceeded"},
      {"", std::string("abcdefghi"), "language budget exceeded"},
  };
  for (const auto& c : cases) {
    try {
      // Only build_prompt takes a language, so language cases go through it while the others use
      // encode.
      if (c.language) {
        tokenizer.build_prompt(c.text, c.language);
      } else {
        tokenizer.encode(c.text);
      }
      ADD_FAILURE() << c.message << ": no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(tokenizer.encode("\xC3\xA9").size(), 2U);  // two byte tokens; a valid two-byte character
}

TEST(QwenTokenizer, RefusedFiles) {
  // vocab_with sets one extra key in the good vocabulary, and config_with adds one entry under the
  // given id key in added_tokens_decoder.
  const auto vocab_with = [](const std::string& key, nlohmann::json value) {
    auto v = small_vocabulary();
    v[key] = std::move(value);
    return v.dump();
  };
  const auto config_with = [](const std::string& key, nlohmann::json value) {
    auto c = added_tokens();
    c["added_tokens_decoder"][key] = std::move(value);
    return c.dump();
  };
  const std::string merges = small_merges();
  // Ids up to 1,000,000 are accepted and 1,000,001 is refused, as are negative, 1e300 and the
  // largest 64-bit value. The fraction 2.9 and true are accepted, but a string id fails on type.
  // An empty config means no config file is written, and a config that is an array is accepted.
  const struct {
    const char* name;
    std::string vocab, merges, config;
    const char* message;  // null: accepted
  } cases[] = {
      {"id 1,000,001", vocab_with("q1", 1000001), merges, "", "invalid vocabulary id"},
      {"id 1,000,000", vocab_with("q1", 1000000), merges, "", nullptr},
      {"negative id", vocab_with("q1", -1), merges, "", "invalid vocabulary id"},
      {"huge fraction", vocab_with("q1", 1e300), merges, "", "invalid vocabulary id"},
      {"huge unsigned", vocab_with("q1", 18446744073709551615ULL), merges, "", "invalid vocabulary id"},
      {"fraction", vocab_with("q1", 2.9), merges, "", nullptr},
      {"boolean", vocab_with("q1", true), merges, "", nullptr},
      {"string id", vocab_with("q1", "7"), merges, "", "[json.exception.type_error.302] type must be number, but is string"},
      {"not an object", "[1, 2]", merges, "", "invalid vocabulary"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), merges, "", "JSON nested deeper than 64 levels"},
      {"header only", small_vocabulary().dump(), "#version: 0.2\n", "", "empty BPE merges"},
      {"two spaces only", small_vocabulary().dump(), "a b c\n", "", "empty BPE merges"},
      {"added id", small_vocabulary().dump(), merges, config_with("1000001", {{"content", "<x>"}}), "invalid vocabulary id"},
      {"added key", small_vocabulary().dump(), merges, config_with("abc", {{"content", "<x>"}}), "invalid stoi argument"},
      {"added range", small_vocabulary().dump(), merges, config_with("99999999999", {{"content", "<x>"}}),
       "stoi argument out of range"},
      {"added content", small_vocabulary().dump(), merges, config_with("7", {{"contents", "<x>"}}),
       "[json.exception.out_of_range.403] key 'content' not found"},
      {"added type", small_vocabulary().dump(), merges, config_with("7", {{"content", 7}}),
       "[json.exception.type_error.302] type must be string, but is number"},
      {"config not an object", small_vocabulary().dump(), merges, "[]", nullptr},
  };
  for (const auto& c : cases) {
    Folder folder(c.vocab, c.merges, c.config);
    try {
      const QwenTokenizer tokenizer(folder.dir.path(), 65536, 4096);
      // A case that expects a refusal but loads fails here under its name.
      EXPECT_EQ(c.message, nullptr) << c.name << ": accepted";
    } catch (const std::exception& e) {
      // A case meant to load that throws reports the exception text.
      if (c.message == nullptr) {
        ADD_FAILURE() << c.name << ": " << e.what();
      } else {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    }
  }
}

TEST(QwenTokenizer, MissingOrUnreadableFiles) {
  const struct {
    const char* name;
    const char* fifo;     // made a FIFO instead of a file: must not wait for a writer
    const char* missing;  // left out
    const char* message;
  } cases[] = {
      {"no vocabulary", nullptr, "vocab.json", "missing tokenizer asset"},
      {"vocabulary FIFO", "vocab.json", nullptr, "missing tokenizer asset"},
      {"no merges", nullptr, "merges.txt", "missing BPE merges"},
      {"merges FIFO", "merges.txt", nullptr, "missing BPE merges"},
      {"config FIFO", "tokenizer_config.json", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    test::EarTempDir dir;
    // Only the two required files are written, each skipped when it is the missing one or is
    // replaced by a FIFO. The config is never written here, so only a FIFO stands in its place.
    for (const char* name : {"vocab.json", "merges.txt"}) {
      if (c.missing != nullptr && std::string(name) == c.missing) continue;
      if (c.fifo != nullptr && std::string(name) == c.fifo) continue;
      dir.write(name, std::string(name) == "vocab.json" ? small_vocabulary().dump() : small_merges());
    }
    // The constructor must return or throw rather than block on opening a FIFO. A FIFO config is
    // accepted without error.
    if (c.fifo != nullptr) ASSERT_TRUE(test::make_fifo(dir.path() / c.fifo));
    try {
      const QwenTokenizer tokenizer(dir.path(), 65536, 4096);
      EXPECT_EQ(c.message, nullptr) << c.name;
    } catch (const std::exception& e) {
      // ASSERT stops the loop when a case meant to load throws, since the STREQ that follows would
      // compare against null.
      ASSERT_NE(c.message, nullptr) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  Folder folder;
  try {
    // A zero first budget is refused before any use.
    const QwenTokenizer tokenizer(folder.dir.path(), 0, 10);
    ADD_FAILURE() << "a zero budget is accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "zero tokenizer budget");
  }
}

}  // namespace
}  // namespace pimlet::ear
