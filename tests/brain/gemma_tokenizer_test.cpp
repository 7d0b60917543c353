/*
 * Tests the Gemma tokenizer from end to end. It loads a tokenizer.json file into lookup tables,
 * refuses any configuration, table or file it does not support, encodes text into ids and decodes
 * ids back to text, and checks the UTF-8 helpers underneath. Each test writes a JSON document into
 * a fresh temporary Folder and loads it from there. Most encode and decode checks share one
 * tokenizer, built once from the fixture document, and look ids up through its tables. Each
 * refusal mutates a copy of the fixture in one field, so the expected message shows which check
 * fired. The last test compares against llama.cpp's tokenizer when a real vocabulary file is
 * cached, and skips otherwise.
 */
#include "brain/sampling/gemma_tokenizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <llama.h>

#include "tests/support/gemma_tokenizer_fixture.h"
#include "tests/support/gemma_vocab_json.h"
#include "tests/support/vocab_only_model.h"

namespace pimlet {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A temporary directory with a unique name, removed together with everything in it when the object
// is destroyed.
class Folder {
 public:
  Folder() {
    // The counter is static and atomic, so two folders made in one run get different names even if
    // random_device repeats a value.
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("pimlet-tokenizer-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~Folder() {
    // The error_code overload of remove_all reports failure instead of throwing, so the destructor
    // never throws.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Writes the text verbatim and returns the file's path. Binary mode means no newline
  // translation, so the file holds exactly text.size() bytes, which FileSizeAndOpening relies on.
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // path is returned.
  std::string write(const std::string& text, const std::string& name = "tokenizer.json") const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  fs::path path_;
};

// Loads text as tokenizer.json; "" on success, else the exception's text.
std::string load_failure(const std::string& text) {
  // The folder and its file are deleted when this function returns, which is after load has
  // finished with them.
  Folder folder;
  try {
    GemmaTokenizer::load(folder.write(text));
    return "";
  } catch (const std::exception& e) {
    // Only the message survives, not the exception's type; tests that need the type use
    // EXPECT_THROW directly.
    return e.what();
  }
}

// The returned tokenizer outlives the folder, so load must have read everything it needs from the
// file before returning.
GemmaTokenizer fixture_tokenizer() {
  Folder folder;
  return GemmaTokenizer::load(folder.write(test::gemma_tokenizer_fixture().dump()));
}

const GemmaTokenizer& tokenizer() {
  // A function-local static, so it is built once on first use and shared by every test below.
  static const GemmaTokenizer loaded = fixture_tokenizer();
  return loaded;
}

// at() throws for a piece the vocabulary lacks, so a misspelt piece in a test fails loudly instead
// of producing an arbitrary id.
std::int32_t id_of(const std::string& piece) { return tokenizer().tables().piece_ids.at(piece); }

// byte_tokens is indexed by byte value 0..255 and gives the id of the matching <0xHH> piece.
std::int32_t byte_id(int b) { return tokenizer().tables().byte_tokens[static_cast<std::size_t>(b)]; }

// Keys in reverse order, and the configuration objects re-spaced, so only JSON equality can match.
std::string reordered_text(const ojson& doc) {
  // Wrapped in std::function so the lambda can call itself on nested values.
  std::function<ojson(const ojson&)> reverse = [&](const ojson& v) -> ojson {
    if (v.is_object()) {
      ojson out = ojson::object();
      // ordered_json iterates in insertion order, so the items are collected first and inserted
      // back from the end. For example, {"a":1,"b":2} becomes {"b":2,"a":1}. Arrays keep their
      // order.
      std::vector<std::pair<std::string, ojson>> items;
      for (const auto& [k, x] : v.items()) items.emplace_back(k, x);
      for (auto it = items.rbegin(); it != items.rend(); ++it) out[it->first] = reverse(it->second);
      return out;
    }
    if (v.is_array()) {
      ojson out = ojson::array();
      for (const auto& x : v) out.push_back(reverse(x));
      return out;
    }
    return v;
  };
  // dump(3) indents every level by three spaces, so the text differs from the fixture's compact
  // dump in layout as well as key order.
  return reverse(doc).dump(3);
}

TEST(GemmaTokenizerLoad, AcceptsTheFixtureAndBuildsTables) {
  const auto& t = tokenizer().tables();
  const ojson fixture = test::gemma_tokenizer_fixture();
  EXPECT_EQ(static_cast<std::size_t>(tokenizer().size()), fixture["model"]["vocab"].size());
  EXPECT_EQ(t.pieces[4], "<|turn>");
  for (int b : {0, 10, 0x41, 0x7F, 0xFF}) {
    char piece[8];
    // Uppercase hex, so byte 0x41 becomes "<0x41>" and 255 becomes "<0xFF>".
    std::snprintf(piece, sizeof piece, "<0x%02X>", b);
    EXPECT_EQ(t.pieces[static_cast<std::size_t>(byte_id(b))], piece);
    EXPECT_EQ(t.byte_values[static_cast<std::size_t>(byte_id(b))], b);
  }
  // -1 in byte_values marks an id that is not a byte token.
  EXPECT_EQ(t.byte_values[static_cast<std::size_t>(id_of("a"))], -1);
  ASSERT_EQ(t.specials.size(), 8u);
  // The specials are ordered by piece length, longest first, so a longer special such as "<x>y" is
  // tried before its prefix "<x>".
  for (std::size_t i = 1; i < t.specials.size(); ++i)
    EXPECT_GE(t.pieces[static_cast<std::size_t>(t.specials[i - 1])].size(),
              t.pieces[static_cast<std::size_t>(t.specials[i])].size());
  // Two merges that make the same piece are both kept, each with its own rank.
  const auto key = [&](const char* l, const char* r) {
    // A merge key packs the left id into the high 32 bits and the right id into the low 32. The
    // cast to uint32 stops a right id from sign-extending into the left half.
    return (static_cast<std::uint64_t>(id_of(l)) << 32) | static_cast<std::uint32_t>(id_of(r));
  };
  // The value is the pair of merge rank and resulting id; 3 and 8 are the two rules' positions in
  // the fixture's merge list.
  EXPECT_EQ(t.merges.at(key("th", "e")), std::make_pair(3, id_of("the")));
  EXPECT_EQ(t.merges.at(key("t", "he")), std::make_pair(8, id_of("the")));
  // Copies share the tables.
  const GemmaTokenizer copy = tokenizer();
  // Equal addresses show that copying a tokenizer shares its tables instead of duplicating them.
  EXPECT_EQ(&copy.tables(), &tokenizer().tables());
}

TEST(GemmaTokenizerLoad, RefusesEveryOtherConfiguration) {
  const std::string unsupported = "Unsupported Gemma tokenizer configuration";
  // Each case changes one field of a fresh fixture copy. Every case must fail with exactly the
  // unsupported message, and the case name is printed on failure.
  const struct {
    const char* name;
    std::function<void(ojson&)> change;
  } cases[] = {
      {"truncation set",
       [](ojson& d) {
         d["truncation"] = {{"max_length", 512}};
       }},
      {"padding set", [](ojson& d) { d["padding"] = ojson::object(); }},
      {"1,000,001 merges", [](ojson& d) { d["model"]["merges"] = ojson(std::vector<int>(1000001, 0)); }},
      {"type Unigram", [](ojson& d) { d["model"]["type"] = "Unigram"; }},
      {"dropout set", [](ojson& d) { d["model"]["dropout"] = 0.1; }},
      {"byte_fallback false", [](ojson& d) { d["model"]["byte_fallback"] = false; }},
      {"ignore_merges true", [](ojson& d) { d["model"]["ignore_merges"] = true; }},
      {"unk_token other", [](ojson& d) { d["model"]["unk_token"] = "<pad>"; }},
      {"fuse_unk false", [](ojson& d) { d["model"]["fuse_unk"] = false; }},
      {"continuing_subword_prefix set", [](ojson& d) { d["model"]["continuing_subword_prefix"] = "##"; }},
      {"end_of_word_suffix set", [](ojson& d) { d["model"]["end_of_word_suffix"] = "</w>"; }},
      {"normaliser with one more key", [](ojson& d) { d["normalizer"]["extra"] = 1; }},
      {"normaliser of another content", [](ojson& d) { d["normalizer"]["content"] = "_"; }},
      {"pre-tokeniser inverted", [](ojson& d) { d["pre_tokenizer"]["invert"] = true; }},
      {"decoder without Fuse", [](ojson& d) { d["decoder"]["decoders"].erase(2); }},
      {"decoder steps reordered",
       [](ojson& d) { std::swap(d["decoder"]["decoders"][1], d["decoder"]["decoders"][2]); }},
  };
  for (const auto& c : cases) {
    ojson doc = test::gemma_tokenizer_fixture();
    c.change(doc);
    // The merge-count case fills the list with numbers, which elsewhere give a library type error.
    // Getting the unsupported message there shows the count is checked before any entry is read.
    EXPECT_EQ(load_failure(doc.dump()), unsupported) << c.name;
  }
  // Reversed keys and new whitespace must still load, because the configuration is compared as
  // JSON values and not as text.
  EXPECT_EQ(load_failure(reordered_text(test::gemma_tokenizer_fixture())), "") << "reordered keys";

  // A vocabulary of 300,001 entries, spliced in as text: an ordered JSON object takes keys in
  // quadratic time.
  ojson doc = test::gemma_tokenizer_fixture();
  // A placeholder string is swapped in as text below. Building a 300,001-key ordered_json would
  // take quadratic time.
  doc["model"]["vocab"] = "@vocab@";
  std::string text = doc.dump();
  std::string vocab = "{";
  // Keys "p0" to "p300000", mapped to ids 0 to 300000.
  for (int i = 0; i < 300001; ++i) vocab += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":" + std::to_string(i);
  vocab += "}";
  // 9 is the length of the quoted placeholder "\"@vocab@\"", quotes included.
  text.replace(text.find("\"@vocab@\""), 9, vocab);
  // A vocabulary this large is refused as an unsupported configuration, not as an invalid
  // vocabulary.
  EXPECT_EQ(load_failure(text), unsupported) << "vocabulary of 300,001";
}

// Missing keys and wrong JSON types fail with the JSON library's own errors, not the message.
TEST(GemmaTokenizerLoad, LibraryErrorsPassThrough) {
  // The library's messages carry their own prefixes, so each case names only a substring to look
  // for.
  const struct {
    const char* name;
    std::function<void(ojson&)> change;
    std::string contains;
  } cases[] = {
      {"no truncation", [](ojson& d) { d.erase("truncation"); }, "key 'truncation' not found"},
      {"no model", [](ojson& d) { d.erase("model"); }, "key 'model' not found"},
      {"no decoder", [](ojson& d) { d.erase("decoder"); }, "key 'decoder' not found"},
      {"no fuse_unk", [](ojson& d) { d["model"].erase("fuse_unk"); }, "key 'fuse_unk' not found"},
      {"model not an object", [](ojson& d) { d["model"] = 5; }, "cannot use at() with number"},
      {"merge as one string", [](ojson& d) { d["model"]["merges"][0] = "▁ ▁"; }, "cannot use at() with string"},
      {"merge of one piece", [](ojson& d) { d["model"]["merges"][0] = {"a"}; }, "out of range"},
      {"merge of numbers",
       [](ojson& d) {
         d["model"]["merges"][0] = {1, 2};
       },
       "type must be string, but is number"},
  };
  for (const auto& c : cases) {
    ojson doc = test::gemma_tokenizer_fixture();
    c.change(doc);
    const std::string got = load_failure(doc.dump());
    EXPECT_NE(got.find(c.contains), std::string::npos) << c.name << ": " << got;
  }
  // A file nested past any real tokenizer is refused before anything walks it.
  ojson deep = test::gemma_tokenizer_fixture();
  // Padding with 100 nested arrays would also fail the configuration check. Getting the depth
  // message instead shows the depth limit is applied first.
  deep["padding"] = nlohmann::json::parse(std::string(100, '[') + std::string(100, ']'));
  EXPECT_EQ(load_failure(deep.dump()), "JSON nested deeper than 64 levels");
  // 200,000 unclosed brackets are not even well-formed JSON, yet the depth message still wins. The
  // depth limit fires before the input's malformed end is reached.
  EXPECT_EQ(load_failure(std::string(200000, '[')), "JSON nested deeper than 64 levels");
  // The exception keeps the library's own type, nlohmann::json::out_of_range, and is not
  // rewrapped.
  EXPECT_THROW(
      {
        Folder folder;
        ojson doc = test::gemma_tokenizer_fixture();
        doc.erase("truncation");
        GemmaTokenizer::load(folder.write(doc.dump()));
      },
      nlohmann::json::out_of_range);
}

TEST(GemmaTokenizerLoad, RefusesBadTables) {
  // Three different messages: bad vocabulary entries, added tokens that do not fit their pieces,
  // and added-token options that are not supported.
  const std::string vocabulary = "Invalid vocabulary", added = "Invalid added token",
                    unsupported = "Unsupported added token";
  const auto vocab_size = test::gemma_tokenizer_fixture()["model"]["vocab"].size();
  const struct {
    const char* name;
    std::function<void(ojson&)> change;
    std::string expected;  // "*" for a failure of a map lookup (any message)
  } cases[] = {
      {"two pieces with one id", [](ojson& d) { d["model"]["vocab"]["a"] = 0; }, vocabulary},
      {"id equal to the entry count", [&](ojson& d) { d["model"]["vocab"]["a"] = vocab_size; }, vocabulary},
      {"negative id", [](ojson& d) { d["model"]["vocab"]["a"] = -1; }, vocabulary},
      {"empty piece",
       [](ojson& d) {
         // Moving a's id to the empty key keeps every id used once, so the empty piece is the only
         // fault.
         const auto id = d["model"]["vocab"]["a"];
         d["model"]["vocab"].erase("a");
         d["model"]["vocab"][""] = id;
       },
       vocabulary},
      {"no byte piece for 7F",
       [](ojson& d) {
         // Lowercase hex is a different key, so the uppercase byte piece is missing. The failure
         // comes from a map lookup, hence "*".
         const auto id = d["model"]["vocab"]["<0x7F>"];
         d["model"]["vocab"].erase("<0x7F>");
         d["model"]["vocab"]["<0x7f>"] = id;
       },
       "*"},
      {"added token in brackets",
       [](ojson& d) {
         // A square-bracketed piece takes id 7 and becomes the content of an added token. It must
         // be refused as an invalid added token.
         d["model"]["vocab"].erase("<x>y");
         d["model"]["vocab"]["[x]"] = 7;
         d["added_tokens"][7]["content"] = "[x]";
       },
       added},
      {"added token unlike its piece", [](ojson& d) { d["added_tokens"][2]["content"] = "<eos>"; }, added},
      {"added token id out of range", [&](ojson& d) { d["added_tokens"][2]["id"] = vocab_size; }, added},
      {"added token id negative", [](ojson& d) { d["added_tokens"][2]["id"] = -1; }, added},
      {"added token not special", [](ojson& d) { d["added_tokens"][0]["special"] = false; }, unsupported},
      {"added token normalised", [](ojson& d) { d["added_tokens"][1]["normalized"] = true; }, unsupported},
      {"added token single word", [](ojson& d) { d["added_tokens"][1]["single_word"] = true; }, unsupported},
      {"added token stripped left", [](ojson& d) { d["added_tokens"][1]["lstrip"] = true; }, unsupported},
      {"added token stripped right", [](ojson& d) { d["added_tokens"][1]["rstrip"] = true; }, unsupported},
      {"an ordinary piece as added token is fine",
       [](ojson& d) {
         // Listing the fixture's ordinary bracketed piece, id 8, as a special added token is
         // accepted. In the unchanged fixture that piece is not an added token, which the Encode
         // test relies on.
         d["added_tokens"].push_back({{"id", 8},
                                      {"content", "<not_a_special_token>"},
                                      {"single_word", false},
                                      {"lstrip", false},
                                      {"rstrip", false},
                                      {"normalized", false},
                                      {"special", true}});
       },
       ""},
      {"merge into no piece",
       [](ojson& d) {
         // "b" and "c" are both pieces, but the case is named for a merge whose result is no
         // piece, so the result lookup fails.
         d["model"]["merges"].push_back({"b", "c"});
       },
       "*"},
      {"merge of an unknown piece",
       [](ojson& d) {
         // "zz" is not in the vocabulary, so looking up the merge's left side fails.
         d["model"]["merges"].push_back({"zz", "a"});
       },
       "*"},
      {"same pair twice",
       [](ojson& d) {
         // The pair a+a is already a merge in the fixture (see the "aaa" encode case). A repeated
         // pair is refused, while two different pairs that make the same piece are kept.
         d["model"]["merges"].push_back({"a", "a"});
       },
       "Duplicate merge"},
  };
  for (const auto& c : cases) {
    ojson doc = test::gemma_tokenizer_fixture();
    c.change(doc);
    const std::string got = load_failure(doc.dump());
    // "*" accepts any non-empty message.
    if (c.expected == "*") {
      EXPECT_NE(got, "") << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(GemmaTokenizerLoad, FileSizeAndOpening) {
  Folder folder;
  // A path that does not exist fails with std::filesystem's error type.
  EXPECT_THROW(GemmaTokenizer::load(folder.write("") + ".missing"), fs::filesystem_error);
  // Exactly 64 MiB is read; one byte more is refused before the file is parsed.
  std::string text = test::gemma_tokenizer_fixture().dump();
  // Pads with spaces to 64 × 1,048,576 = 67,108,864 bytes. Trailing whitespace after the JSON is
  // still valid JSON, so only the size is under test.
  text.resize(64u << 20, ' ');
  const std::string path = folder.write(text);
  EXPECT_NO_THROW(GemmaTokenizer::load(path));
  // Now 67,108,865 bytes, one past the limit.
  text.push_back(' ');
  try {
    GemmaTokenizer::load(folder.write(text));
    ADD_FAILURE() << "65 MiB accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Gemma tokenizer asset exceeds 64 MiB");
  }
}

using Ids = std::vector<std::int32_t>;

// Ids of a list of pieces ("0xHH" names a byte token).
Ids ids(std::initializer_list<const char*> pieces) {
  // Turns piece names into ids. A four-character name starting with "0x" is parsed as hex, so
  // "0xC3" becomes byte 195's token.
  Ids out;
  for (const char* p : pieces) {
    const std::string piece = p;
    out.push_back(piece.size() == 4 && piece.rfind("0x", 0) == 0 ? byte_id(std::stoi(piece.substr(2), nullptr, 16))
                                                                 : id_of(piece));
  }
  return out;
}

TEST(GemmaTokenizer, Encode) {
  const struct {
    const char* text;
    Ids expected;
  } cases[] = {
      {"", {}},
      {"the", ids({"the"})},
      {" the", ids({"▁the"})},
      {"she", ids({"s", "he"})},          // only merges build pieces
      {"  ", ids({"▁▁"})},                // two spaces merge by the list
      {"   ", ids({"▁▁", "▁"})},          // equal ranks: leftmost first
      {"aaa", ids({"aaa"})},              // a+a at the left, then aa+a
      {"aaaa", ids({"aa", "aa"})},        // a+a outranks aa+a
      {"\t \n", ids({"\t", "▁", "\n"})},  // only 0x20 becomes "▁"
      {"▁", ids({"▁"})},                  // the mark itself is a piece too
      {"é日本", ids({"é", "日", "本"})},
      {"ü", ids({"0xC3", "0xBC"})},                  // not a piece: its bytes
      {"🐶", ids({"<0xF0><0x9F>", "0x90", "0xB6"})},  // bytes take part in merges
      {"<|turn>", ids({"<|turn>"})},
      {"<|turn>hi<turn|>", ids({"<|turn>", "h", "i", "<turn|>"})},
      {"<|turn><turn|>", ids({"<|turn>", "<turn|>"})},  // back to back, nothing between
      {"a<eos>", ids({"a", "<eos>"})},
      {"<<x>", ids({"<", "<x>"})},  // the first "<" is ordinary
      {"<x>y", ids({"<x>y"})},      // the longer special wins
      {"<x>z", ids({"<x>", "z"})},
      {"<x", ids({"<", "x"})},
      {"<not>", ids({"<", "n", "o", "t", ">"})},
  };
  // Each text must encode to exactly the listed ids, and the text is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(tokenizer().encode(c.text), c.expected) << c.text;

  // A piece that starts with "<" but is no added token is never matched whole.
  const Ids plain = tokenizer().encode("<not_a_special_token>");
  // 21 is the byte length of "<not_a_special_token>", so every ASCII character encodes on its own.
  EXPECT_EQ(plain.size(), 21u);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), id_of("<not_a_special_token>")), 0);
}

TEST(GemmaTokenizer, EncodeRefusals) {
  const std::string invalid = "Gemma input must be valid UTF-8";
  // In order: a lone continuation byte, an overlong two-byte form, an overlong C1 lead, a
  // surrogate, an overlong three-byte form, an overlong four-byte form, a value above U+10FFFF, an
  // F5 lead, a truncated sequence, and FF.
  for (const char* text : {"\x80", "a\xC0\x80", "\xC1\xBF", "\xED\xA0\x80", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF",
                           "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x96", "\xFF"}) {
    try {
      tokenizer().encode(text);
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), invalid);
    }
  }
  // Exactly 1,048,576 bytes are accepted, so the limit is inclusive. One id per byte shows no
  // merge joins "b" with "b".
  const std::string largest(1u << 20, 'b');
  EXPECT_EQ(tokenizer().encode(largest).size(), largest.size());
  std::string over = largest;
  over.push_back('\xFF');  // the length is refused before the UTF-8 is looked at
  try {
    tokenizer().encode(over);
    ADD_FAILURE() << "accepted more than 1 MiB";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Gemma input exceeds 1 MiB");
  }
}

TEST(GemmaTokenizer, Decode) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    Ids ids;
    bool skip_special;
    std::string expected;
  } cases[] = {
      {"nothing", {}, false, ""},
      {"pieces with spaces", ids({"▁the", "▁▁", "s", "he"}), false, " the  she"},
      {"bytes forming UTF-8", ids({"0xC3", "0xA9", "a"}), false, "éa"},
      {"41 FF: the whole run is invalid", ids({"0x41", "0xFF"}), false, fffd + fffd},
      {"E2 then a piece", ids({"0xE2", "a"}), false, fffd + "a"},
      {"bytes spelling the space mark stay U+2581", ids({"0xE2", "0x96", "0x81"}), false, "▁"},
      {"the piece of the space mark is a space", ids({"▁"}), false, " "},
      {"ids outside the vocabulary vanish", {-1, 262144, 100000, id_of("a")}, false, "a"},
      {"a special as its own text", ids({"<|turn>", "a", "<turn|>"}), false, "<|turn>a<turn|>"},
      {"skipped specials", ids({"<|turn>", "a", "<turn|>"}), true, "a"},
      {"a special ends a byte run", ids({"0xC3", "0xA9", "<x>", "0xC3"}), false, "é<x>" + fffd},
      {"a skipped special does not", ids({"0xC3", "0xA9", "<x>", "0xC3"}), true, fffd + fffd + fffd},
      {"an ordinary piece with a bracket", ids({"<not_a_special_token>"}), true, "<not_a_special_token>"},
      {"a merged byte piece is text", ids({"<0xF0><0x9F>"}), false, "<0xF0><0x9F>"},
  };
  // Consecutive byte tokens are gathered into a run and decoded together. An invalid run yields
  // one U+FFFD per byte, even for a valid byte inside it such as 0x41. A special kept in the
  // output ends a run, while a skipped one does not, so C3 A9 C3 becomes three replacements.
  for (const auto& c : cases) EXPECT_EQ(tokenizer().decode(c.ids, c.skip_special), c.expected) << c.name;

  // 1,048,577 valid ids: only the count can cause this refusal.
  const Ids too_many((1u << 20) + 1, id_of("a"));
  try {
    tokenizer().decode(too_many, false);
    ADD_FAILURE() << "decoded too many ids";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Gemma decode exceeds token limit");
  }
  // 1,048,576 × 21 bytes = 22,020,096, which is 21 MiB, past the 16 MiB output limit.
  const Ids long_text(1u << 20, id_of("<not_a_special_token>"));  // 21 MiB of text
  try {
    tokenizer().decode(long_text, false);
    ADD_FAILURE() << "decoded more than 16 MiB";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Gemma decoded text exceeds 16 MiB");
  }
  // 786,432 pieces of 21 bytes and 262,144 of one byte: exactly 16 MiB is still decoded.
  Ids exactly(786432, id_of("<not_a_special_token>"));
  // 786,432 × 21 = 16,515,072, plus 262,144 = 16,777,216 bytes. That is exactly 16 MiB, so the
  // output limit is inclusive.
  exactly.insert(exactly.end(), 262144, id_of("a"));
  EXPECT_EQ(tokenizer().decode(exactly, false).size(), 16u << 20);
}

// Any valid UTF-8 without the space mark comes back unchanged, specials and unknown characters
// included. (Not 🐶: the fixture merges two of its byte tokens into a piece that is plain text.)
TEST(GemmaTokenizer, RoundTrip) {
  // Includes NUL, DEL, U+10FFFF and a four-byte character that is surely not in the fixture, to
  // exercise byte fallback. Also included are partial and complete specials such as "<x" and
  // "<x>y".
  const std::vector<std::string> parts = {"a",
                                          "aa",
                                          "the",
                                          " ",
                                          "  ",
                                          "\t",
                                          "\n",
                                          "é",
                                          "日本",
                                          "ü",
                                          "€",
                                          "\xF0\xA0\x80\x80",
                                          "<",
                                          ">",
                                          "<x",
                                          "<x>",
                                          "<x>y",
                                          "<|turn>",
                                          "<turn|>",
                                          "<eos>",
                                          "<not_a_special_token>",
                                          "\x7F",
                                          std::string(1, '\0'),
                                          "\U0010FFFF",
                                          "Z",
                                          "9",
                                          "~"};
  // A fixed seed makes every run build the same 2000 texts.
  std::mt19937 rng(3);
  // Lengths run from 0 to 40 parts, so the empty text is among those tried.
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1), length(0, 40);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) text += parts[pick(rng)];
    // ASSERT stops at the first text that fails to round-trip instead of reporting many.
    ASSERT_EQ(tokenizer().decode(tokenizer().encode(text), false), text);
  }
}

TEST(GemmaUtf8, SequenceLengths) {
  // utf8_sequence_length gives the byte length of the valid sequence at a position, or 0 when it
  // is invalid or the position is at the end.
  const struct {
    std::string text;
    std::size_t position, expected;
  } cases[] = {
      {"a", 0, 1},
      {"a", 1, 0},
      {std::string(1, '\0'), 0, 1},
      {"\xC2\x80", 0, 2},
      {"\xC1\xBF", 0, 0},  // overlong
      {"\xDF\xBF", 0, 2},
      {"\xDF", 0, 0},  // runs past the end
      {"\xE0\xA0\x80", 0, 3},
      {"\xE0\x9F\xBF", 0, 0},  // overlong
      {"\xED\x9F\xBF", 0, 3},
      {"\xED\xA0\x80", 0, 0},  // surrogate
      {"\xEF\xBF\xBF", 0, 3},
      {"\xF0\x90\x80\x80", 0, 4},
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF4\x8F\xBF\xBF", 0, 4},
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},  // continuation byte
      {"\xE2\x96\x81", 1, 0},
      {"\xE2\x41\x81", 0, 0},  // ordinary byte where a continuation belongs
      {"\xF0\x90\x80\x41", 0, 0},
      {"x\xE6\x97\xA5", 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.text, c.position), c.expected) << testing::PrintToString(c.text);
    // Each position-0 case holds at most one sequence, so the whole string is valid exactly when
    // that sequence spans it.
    if (c.position == 0) {
      EXPECT_EQ(is_valid_utf8(c.text), c.expected == c.text.size()) << testing::PrintToString(c.text);
    }
  }
  // The empty string counts as valid UTF-8.
  EXPECT_TRUE(is_valid_utf8(""));
}

// The real 262,144-token vocabulary: the encoder agrees token for token with llama.cpp's own
// tokenizer of the same vocabulary, and decoding gives the text back.
TEST(GemmaTokenizerRealVocab, AgreesWithLlamaCpp) {
  // An empty path means the vocabulary file was not cached, and the test is skipped instead of
  // failing.
  const auto gguf = test::gemma_vocab_gguf();
  if (gguf.empty()) GTEST_SKIP() << "ggml-vocab-gemma-4.gguf is not in the set-up cache";
  Folder folder;
  // The tokenizer.json is generated from the same GGUF file that llama.cpp loads below, so both
  // sides use one vocabulary.
  const GemmaTokenizer real = GemmaTokenizer::load(folder.write(test::gemma_vocab_json(gguf)));
  ASSERT_EQ(real.size(), 262144);
  EXPECT_EQ(real.encode("<|image|>"), Ids{258880});

  const test::VocabOnlyModel model = test::load_vocab_only(gguf);
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const auto llama_ids = [&](const std::string& text) {
    // One slot per input byte plus headroom. llama_tokenize returns a negative number when the
    // buffer is too small, and that is turned into an empty list, which then fails the comparison.
    std::vector<llama_token> out(text.size() + 16);
    // add_special is false, so no start token is added, and parse_special is true, so special text
    // is matched as tokens, as encode does.
    const int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                 static_cast<std::int32_t>(out.size()), false, true);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return Ids(out.begin(), out.end());
  };

  std::vector<std::string> texts = {
      "Hello world, the dog says woof!",
      "  two spaces\tand a tab\n\n\nthree line feeds",
      "<|turn>user\nCan you fetch the ball?<turn|>\n<|turn>model\n",
      "Émile a mangé 日本語のテキスト 🐶🐕‍🦺 ÿ \u00A0no-break",
      "<unused0> <mask> [multimodal] <|image><|image|><|image|><image|> <<|turn> <|turn",
      "   leading   and trailing   ",
      "int main() { return 0; }  // code\r\n",
      "Ünïcödé ñ ß Ω ж ع हिन्दी 한국어 ไทย",
      "",
  };
  const std::vector<std::string> parts = {"the",       " dog", " ",  "  ",      "\n",      "\t", "woof", "!",  "?",
                                          "é",         "日本", "🐶",  "<|turn>", "<turn|>", "<",  ">",    "<|", "|>",
                                          "<|image|>", "123",  "ab", "Pimlet",  "'s",      "\"", "..."};
  // A fixed seed gives 300 reproducible mixes of ordinary, special and partly special parts.
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1), length(1, 30);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) text += parts[pick(rng)];
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    EXPECT_EQ(real.encode(text), llama_ids(text)) << testing::PrintToString(text);
    EXPECT_EQ(real.decode(real.encode(text), false), text);
  }
  // Skipping specials drops "<|turn>" and "<turn|>" and keeps the text between them.
  EXPECT_EQ(real.decode(real.encode("<|turn>user\nhi<turn|>"), true), "user\nhi");
}

}  // namespace
}  // namespace pimlet
