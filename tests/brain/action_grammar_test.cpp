#include "brain/generation/action_grammar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "brain/generation/llama_vocabulary.h"
#include "tests/support/failure.h"
#include "tests/support/gemma_vocab_json.h"
#include "tests/support/vocab_only_model.h"

namespace pimlet::llama {
namespace {

using namespace std::string_literals;

using test::failure;

// A small vocabulary: two end-of-generation tokens, every printable ASCII character, a line feed,
// and some longer pieces (with a NUL, a non-ASCII character, a newline inside).
class PieceVocab {
 public:
  PieceVocab() {
    add("<eos>", true);
    add("<turn|>", true);
    for (char c = 0x20; c < 0x7F; ++c) add(std::string(1, c));
    for (const std::string& piece :
         std::vector<std::string>{"\n", "ACT:", "\nACT:", "ball", "ball\n", "\nA", "WANT:", "meal", "sniff", "é", "bé",
                                  "x\0y"s, "", ":-", "Hello", "\n\n"}) {
      add(piece);
    }
    vocab = std::make_shared<const ActVocab>(pieces, eog);
  }
  std::int32_t id(const std::string& piece) const {
    const auto it = std::find(pieces.begin(), pieces.end(), piece);
    if (it == pieces.end()) throw std::out_of_range("no piece " + piece);
    return static_cast<std::int32_t>(it - pieces.begin());
  }
  std::vector<std::string> pieces;
  std::vector<bool> eog;
  std::shared_ptr<const ActVocab> vocab;

 private:
  void add(const std::string& piece, bool end = false) {
    pieces.push_back(piece);
    eog.push_back(end);
  }
};

const PieceVocab& pieces() {
  static const PieceVocab vocab;
  return vocab;
}

ActGrammar grammar(std::vector<std::string> words = {"sniff", "fetch_2"}) {
  return ActGrammar::make(pieces().vocab, words);
}

// Feeds the text one character at a time (each a piece of the vocabulary) from the initial state,
// then an end-of-generation token when `end` is set; returns the error, or "" when all was taken.
std::string run(const std::string& text, bool end, std::vector<std::string> words = {"sniff", "fetch_2"}) {
  ActGrammar g = grammar(std::move(words));
  g.set_cursor(ActGrammar::Tables::initial);
  return failure([&] {
    for (const char c : text) g.accept(pieces().id(std::string(1, c)));
    if (end) g.accept(pieces().id("<eos>"));
  });
}

std::string dead_at(const std::string& piece) {
  return "Unexpected empty grammar stack after accepting piece: " + piece;
}
const std::string incomplete = "ACT grammar: end of generation before the grammar is complete";

TEST(ActGrammar, Language) {
  const struct {
    const char* text;
    std::string error;  // with an end-of-generation token after the text
  } cases[] = {
      {"ACT:F:ball", ""},
      {"ACT:F:ball\n", ""},
      {"ACT:F:ball\nACT:G:x-1\nACT:M:Y_z", ""},
      {"ACT:F:ball\nACT:G:x\nACT:M:y\nACT:L:z", dead_at("A")},
      {"ACT:N:-", ""},
      {"ACT:N:-\nWANT:F:ball:meal", ""},
      {"ACT:N:-\nWANT:F:ball:meal\n", ""},
      {"ACT:N:-\nWANT:F:ball:meal\nA", dead_at("A")},
      {"ACT:F:ball\nWANT:sniff:ball:return", ""},
      {"ACT:F:ball\nWANT:Q:b:quiet\nWANT:Q:b:quiet", dead_at("W")},
      {"ACT:F:ball\nWANT:Q:b:sleep", dead_at("s")},
      {"ACT:N:-\nACT:F:ball", dead_at("A")},
      {"ACT:C:-", ""},
      {"ACT:C:-\n", ""},
      {"ACT:C:-\nACT:F:ball", dead_at("A")},
      {"ACT:C:-\nWANT:F:b:meal", dead_at("W")},
      {"ACT:N:x", dead_at("x")},
      {"ACT:C:ball", dead_at("b")},
      {"ACT:sniff:ball", ""},
      {"ACT:fetch_2:ball", ""},
      {"ACT:fetch:ball", dead_at(":")},
      {"ACT:bark:x", dead_at("b")},
      {"ACT:F:ba.ll", dead_at(".")},
      {"ACT:F:ba ll", dead_at(" ")},
      {"ACT:F:", incomplete},
      {"ACT:F", incomplete},
      {"ACT:F:ball\nWANT:F:ball:", incomplete},
      {"", incomplete},
      {"act:F:ball", dead_at("a")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text, true), c.error) << c.text;

  // Listed words with capitals or other characters are dropped; single letters stay letters.
  EXPECT_EQ(run("ACT:Sniff:x", false, {"Sniff"}), dead_at("n"));
  EXPECT_EQ(run("ACT:sniff:x", false, {"Sniff", "sni-ff"}), dead_at("s"));
  EXPECT_EQ(run("ACT:sniff:x", false, {}), dead_at("s"));
  EXPECT_EQ(run("ACT:" + std::string(64, 'z') + ":x", true, {std::string(64, 'z')}), "");
  EXPECT_EQ(run("ACT:" + std::string(65, 'z') + ":x", true, {std::string(65, 'z')}), dead_at("z"));
}

// Right after a target: the reply may stop, start a new line, or go on with the target; the list
// holds end-of-generation tokens first, then tokens by first byte and id.
TEST(ActGrammar, AllowedTokensAfterATarget) {
  const PieceVocab& v = pieces();
  ActGrammar g = grammar();
  g.set_cursor(ActGrammar::Tables::initial);
  for (const char* piece : {"ACT:", "F", ":", "ball"}) g.accept(v.id(piece));
  const std::vector<std::int32_t>& allowed = g.tables().allowed(g.cursor());
  ASSERT_GE(allowed.size(), 4u);
  EXPECT_EQ(allowed[0], v.id("<eos>"));
  EXPECT_EQ(allowed[1], v.id("<turn|>"));
  EXPECT_TRUE(std::is_sorted(allowed.begin() + 2, allowed.end(), [&](std::int32_t a, std::int32_t b) {
    return static_cast<unsigned char>(v.pieces[a][0]) < static_cast<unsigned char>(v.pieces[b][0]);
  }));
  const auto has = [&](const std::string& piece) {
    return std::find(allowed.begin(), allowed.end(), v.id(piece)) != allowed.end();
  };
  for (const std::string& piece :
       std::vector<std::string>{"\n", "\nACT:", "\nA", "x", "ball", "ball\n", "-", "_", "Z", "9", "x\0y"s}) {
    EXPECT_TRUE(has(piece)) << testing::PrintToString(piece);
  }
  for (const std::string piece : {":", " ", ".", "é", "bé", "", ":-", "ACT:", "\n\n"}) {
    EXPECT_FALSE(has(piece)) << testing::PrintToString(piece);
  }

  // In the middle of "ACT:" nothing may end the reply, and no piece with a non-ASCII byte ever fits.
  const std::vector<std::int32_t>& opening = g.tables().allowed(ActGrammar::Tables::initial);
  EXPECT_EQ(opening, (std::vector<std::int32_t>{v.id("A"), v.id("ACT:")}));
  for (std::int32_t state = 0; state < static_cast<std::int32_t>(g.tables().state_count()); ++state) {
    for (const std::int32_t id : g.tables().allowed(state)) {
      const std::string& piece = v.pieces[static_cast<std::size_t>(id)];
      EXPECT_TRUE(std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
          << testing::PrintToString(piece);
    }
  }
  EXPECT_TRUE(g.tables().allowed(-1).empty());
}

// Before the first "\nACT:" the reply is free text; the automaton takes over from that "ACT:".
TEST(ActGrammar, FreeTextUntilTheActionPartBegins) {
  const PieceVocab& v = pieces();
  const struct {
    const char* name;
    std::vector<std::string> tokens;
    bool begun;
    std::string error;
  } cases[] = {
      {"speech only", {"Hello", " ", "é", ".", "<eos>"}, false, ""},
      {"one token opens it", {"Hello", "\nACT:", "F"}, true, ""},
      {"split over two tokens", {"Hello", "\n", "ACT:", "F", ":"}, true, ""},
      {"split inside the marker", {"Hello", "\nA", "C", "T", ":"}, true, ""},
      {"marker at the very start is text", {"ACT:", "F"}, false, ""},
      {"the rest of the piece is walked", {"Hello", "\nACT:", "F", "\n\n"}, true, dead_at("\n\n")},
      {"a bad start reports the whole text", {"Hello", "\nA", "C", "T", ":-"}, false, dead_at("ACT:-")},
      {"end before the action is complete", {"Hello", "\nACT:", "F", "<eos>"}, true, incomplete},
  };
  for (const auto& c : cases) {
    ActGrammar g = grammar();
    const std::string error = failure([&] {
      for (const auto& piece : c.tokens) g.accept(v.id(piece));
    });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(g.cursor() != ActGrammar::not_begun, c.begun) << c.name;
  }

  // A NUL ends the text that is walked; the bytes after it are not part of the reply's language.
  ActGrammar g = grammar();
  for (const char* piece : {"Hello", "\nACT:", "F", ":"}) g.accept(v.id(piece));
  g.accept(v.id("x\0y"s));
  EXPECT_TRUE(g.tables().accepting(g.cursor()));

  EXPECT_EQ(failure([&] { g.accept(-1); }), "ACT grammar: token out of range");
  EXPECT_EQ(failure([&] { g.accept(v.vocab->size()); }), "ACT grammar: token out of range");
  g.accept(v.id(""));  // an empty piece changes nothing
  EXPECT_TRUE(g.tables().accepting(g.cursor()));
}

TEST(ActGrammar, TablesAreSharedPerVocabularyAndWordList) {
  const ActGrammar a = grammar({"sniff"});
  const ActGrammar b = grammar({"sniff", "Sniff", "", "a-b", std::string(65, 'q')});
  const ActGrammar c = grammar({"sniff", "dig"});
  EXPECT_EQ(&a.tables(), &b.tables());
  EXPECT_NE(&a.tables(), &c.tables());
  const PieceVocab other;  // same pieces, another vocabulary
  EXPECT_NE(&ActGrammar::make(other.vocab, std::vector<std::string>{"sniff"}).tables(), &a.tables());

  // When the last grammar goes, so do the tables; the next grammar builds fresh ones.
  std::size_t states = 0;
  {
    ActGrammar d = grammar({"unique_word"});
    d.set_cursor(ActGrammar::Tables::initial);
    d.accept(pieces().id("ACT:"));
    states = d.tables().state_count();
  }
  ActGrammar e = grammar({"unique_word"});
  EXPECT_LT(e.tables().state_count(), states);
}

// Tables that lapsed leave no entry behind: a long run of distinct word lists keeps the cache small.
TEST(ActGrammar, LapsedTablesLeaveTheCache) {
  const ActGrammar kept = grammar({"sniff"});
  const std::size_t before = ActGrammar::cached_tables();
  for (int i = 0; i < 50; ++i) {
    const ActGrammar lapsing = grammar({"word" + std::to_string(i)});
    EXPECT_NE(&lapsing.tables(), &kept.tables());
  }
  const ActGrammar last = grammar({"sniff", "dig"});
  EXPECT_LE(ActGrammar::cached_tables(), before + 1);
  EXPECT_EQ(&grammar({"sniff"}).tables(), &kept.tables()) << "a live entry stays";
}

// The llama adapter on the real vocabulary: pieces with special tokens rendered, end-of-generation
// tokens from llama.cpp, and masks that keep a reply in the language.
TEST(ActGrammar, LlamaVocabulary) {
  const auto gguf = test::gemma_vocab_gguf();
  if (gguf.empty()) GTEST_SKIP() << "ggml-vocab-gemma-4.gguf is not in the set-up cache";
  const test::VocabOnlyModel model = test::load_vocab_only(gguf);
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  const auto pieces = llama_act_vocab(vocab);
  EXPECT_EQ(pieces, llama_act_vocab(vocab)) << "one piece table per vocabulary";
  ASSERT_EQ(pieces->size(), llama_vocab_n_tokens(vocab));
  EXPECT_EQ(pieces->raw(llama_vocab_bos(vocab)), "<bos>");
  EXPECT_FALSE(pieces->end_of_generation_tokens().empty());
  for (const std::int32_t id : pieces->end_of_generation_tokens()) EXPECT_TRUE(llama_vocab_is_eog(vocab, id));

  const auto tokenize = [&](const std::string& text) {
    std::vector<llama_token> out(text.size() + 8);
    const int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                 static_cast<std::int32_t>(out.size()), false, true);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  };
  ActGrammar g = ActGrammar::make(pieces, std::vector<std::string>{"sniff"});
  for (const auto id : tokenize("Good dog!\nACT:sniff:ball")) g.accept(id);
  ASSERT_NE(g.cursor(), ActGrammar::not_begun);
  const auto& allowed = g.tables().allowed(g.cursor());
  const auto has = [&](llama_token id) { return std::find(allowed.begin(), allowed.end(), id) != allowed.end(); };
  for (const std::int32_t id : pieces->end_of_generation_tokens()) EXPECT_TRUE(has(id));
  EXPECT_TRUE(has(tokenize("\n").at(0)));
  EXPECT_FALSE(has(tokenize(" the").at(0)));
  for (const std::int32_t id : allowed) {
    if (pieces->end_of_generation(id)) continue;
    EXPECT_NE(g.tables().walk(g.cursor(), pieces->trimmed(id)), ActGrammar::dead);
  }
}

}  // namespace
}  // namespace pimlet::llama
