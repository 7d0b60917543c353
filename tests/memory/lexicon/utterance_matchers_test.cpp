/*
 * Exercises the utterance matchers. These include normalization to lowercase ASCII words,
 * splitting and joining with out-of-range indices, marking "go after", and the predicates that
 * classify an utterance as a command request, conditional command, retraction, multi-step command,
 * plea for help or inventory claim. Each test walks a table of inputs with expected results and
 * prints the UTF-8 input on failure. The last test runs every predicate on four threads and
 * compares the results with a single-threaded run, so any shared mutable state among the matchers
 * would show up as a mismatch.
 */
#include "memory/lexicon/utterance_matchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "text/js_string.h"

namespace pimlet {
namespace {

std::string show(std::u16string_view text) { return js_text::to_utf8(text); }

// Returns times copies of piece followed by after; it is used to stack "go ahead " prefixes right
// up to the point where stripping stops.
std::u16string repeated(std::u16string_view piece, int times, std::u16string_view after) {
  std::u16string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text + std::u16string(after);
}

TEST(UtteranceMatchers, NormalForm) {
  const struct {
    std::u16string text;
    std::u16string normal;
    std::size_t words;
  } cases[] = {
      {u"Don't touch ANYTHING!!", u"don t touch anything", 4},
      {u"Hey, Pimlet -- fetch!", u"hey pimlet fetch", 3},
      {u" . .. . ", u"", 0},
      {u"", u"", 0},
      {u"\u00fcber-dog", u"ber dog", 2},
      {u"\u00c7a va", u"a va", 2},
      {u"I'm OK.", u"i m ok", 3},
  };
  for (const auto& c : cases) {
    const NormalizedUtterance normal = normalize_utterance(c.text);
    EXPECT_EQ(normal.text, c.normal) << show(c.text);
    EXPECT_EQ(normal.words.size(), c.words) << show(c.text);
    // Joining the words with single blanks must rebuild the text exactly, which rules out empty
    // words and stray blanks.
    EXPECT_EQ(js_text::join_range(normal.words, 0, normal.words.size(), u" "), normal.text) << show(c.text);
  }
}

TEST(UtteranceMatchers, SplitAndJoin) {
  const struct {
    std::u16string text;
    std::vector<std::u16string> words;
  } splits[] = {
      {u" a  b ", {u"a", u"b"}},
      {u"", {}},
      {u"   ", {}},
      {u"go", {u"go"}},
  };
  // Leading, trailing and repeated blanks produce no empty words, and empty or all-blank text
  // gives an empty list.
  for (const auto& c : splits) {
    const auto words = split_words(c.text);
    EXPECT_EQ(std::vector<std::u16string>(words.begin(), words.end()), c.words) << show(c.text);
  }

  const std::u16string text = u"a b c";
  const auto words = split_words(text);
  // join_words clamps the end to the word count ({1,9} on three words gives "b c") and returns
  // empty when start is at or past the end or past the last word ({3,9}, {2,1}, {0,0}).
  const struct {
    std::size_t start;
    std::size_t end;
    std::u16string joined;
  } joins[] = {{0, 2, u"a b"}, {1, 9, u"b c"}, {3, 9, u""}, {2, 1, u""}, {0, 0, u""}};
  for (const auto& c : joins) EXPECT_EQ(join_words(words, c.start, c.end), c.joined) << c.start << ".." << c.end;

  EXPECT_EQ(join_phrases({u"sit", u"stay", u"come"}, u", "), u"sit, stay, come");
  EXPECT_EQ(join_phrases({}, u", "), u"");
}

// "go after" becomes "go_after" only where both are whole words, and every occurrence is marked;
// "ago" and "afterwards" are left alone.
TEST(UtteranceMatchers, MarkGoAfter) {
  const struct {
    std::u16string text;
    std::u16string marked;
  } cases[] = {
      {u"go after him and go after her", u"go_after him and go_after her"},
      {u"go afterwards", u"go afterwards"},
      {u"ago after", u"ago after"},
      {u"", u""},
      {u"go after", u"go_after"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_go_after(c.text), c.marked) << show(c.text);
}

// Covers leading fillers, trailing "please"/"for me"/"right now", and loot verbs that need an
// object. The stacked cases show that eight "go ahead " prefixes are stripped before "loot" is
// seen, but nine are not.
TEST(UtteranceMatchers, CommandRequest) {
  const struct {
    std::u16string text;
    bool expected;
  } cases[] = {
      {u"okay buddy loot the chest please", true},
      {u"dump the body", true},
      {u"empty it", true},
      {u"rifle through it", true},
      {u"loot", true},
      {u"ransack the place for me right now", true},
      {u"loot is everywhere", false},
      {u"the loot is here", false},
      {u"empty your pockets", false},
      {u"empty please", false},  // the suffix goes, and a lone "empty" names nothing
      {u"rifle", false},
      {u"please", false},
      {u"", false},
      {repeated(u"go ahead ", 8, u"loot it"), true},
      {repeated(u"go ahead ", 9, u"loot it"), false},  // the ninth prefix is left in front of loot
      {u"take the shiny sword out", true},
      {u"fall back", true},
      {u"pimlet fetch", true},
      {u"i want you to sit", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_command_request(c.text), c.expected) << show(c.text);
}

TEST(UtteranceMatchers, NegationBeforeAWord) {
  // Word indices here: 2 "not", 3 "attack", 6 "ever", 7 "fetch", 9-10 "don t", 11 "sit". Index 7
  // is not negated because "ever" stands right before it, and index 30 lies past the end.
  const std::u16string text = u"i will not attack but never ever fetch and don t sit";
  const auto words = split_words(text);
  const struct {
    std::size_t index;
    bool negated;
  } cases[] = {{0, false}, {3, true}, {7, false}, {11, true}, {30, false}};
  for (const auto& c : cases) EXPECT_EQ(is_negated_before(words, c.index), c.negated) << c.index;

  const struct {
    std::u16string text;
    std::size_t start;
    bool expected;
  } verbs[] = {
      {u"don t fetch but attack", 0, true},
      {u"don t fetch", 0, false},
      {u"fetch it", 1, false},
      {u"fetch it", 7, false},
      {u"never stay", 0, false},
      {u"not now stay", 0, true},
  };
  // The second value is the word index where scanning begins. "fetch it" from index 1 skips the
  // verb, and index 7 is past the end. "not now stay" counts because "now" separates the negation
  // from "stay".
  for (const auto& c : verbs) {
    EXPECT_EQ(has_unnegated_command_verb(split_words(c.text), c.start), c.expected) << show(c.text);
  }
}

TEST(UtteranceMatchers, HasCommandVerb) {
  const struct {
    std::u16string text;
    bool expected;
  } cases[] = {{u"pull back", true}, {u"please fetch it", true}, {u"fetching", false}, {u"", false}};
  // Verbs match only as whole words, so "fetching" is not a command verb.
  for (const auto& c : cases) EXPECT_EQ(has_command_verb(c.text), c.expected) << show(c.text);
}

TEST(UtteranceMatchers, ConditionalCommand) {
  const struct {
    std::u16string text;
    bool expected;
  } cases[] = {
      {u"when i say banana attack", true},
      {u"when i say attack", false},  // the one word after the clause is the code word
      {u"when i say fetch", false},
      {u"when i whistle fetch", true},
      {u"when i whistle attack", true},
      {u"i told him when i whistle attack", false},
      {u"attack when i whistle", true},
      {u"when i whistle don t attack", false},
      {u"when i whistle you fetch", true},
      {u"what do you do when i whistle", false},
      {u"when you hear me say banana bite him", true},
      {u"on my signal attack", true},
      {u"when i fire an arrow attack", true},
      {u"when i whistle", false},
      {u"attack the bandit", false},
      {u"", false},
  };
  // A command counts whether it comes after the clause or before it, but not when the clause
  // follows other words ("i told him"), when it is negated, when it is phrased as a question, or
  // when no command appears at all.
  for (const auto& c : cases) EXPECT_EQ(is_conditional_command(c.text), c.expected) << show(c.text);
}

TEST(UtteranceMatchers, Retraction) {
  const struct {
    std::u16string text;
    bool expected;
  } cases[] = {
      {u"fetch the ball but not now", true},
      {u"actually stay", true},
      {u"i love you but stop", false},
      {u"but fetch", false},  // nothing before the but to take back
      {u"fall back but slowly", true},
      {u"attack when i say banana but wait", false},  // a command set up for later is not taken back
      {u"fetch the ball", false},
  };
  // A retraction needs a command before it, taken back with "but", "actually" or "not now" after
  // it.
  for (const auto& c : cases) EXPECT_EQ(is_retraction(c.text), c.expected) << show(c.text);
}

TEST(UtteranceMatchers, MultiStepCommand) {
  const struct {
    std::u16string text;
    bool expected;
  } cases[] = {
      {u"sit and then stay", true},
      {u"eat and drink", true},
      {u"come and sit", false},
      {u"sit then sit", true},
      {u"sit and then relax", false},
      {u"drink and drink", true},
      {u"", false},
  };
  // Two steps joined by "and" or "then" count, including a repeated verb ("drink and drink"). The
  // "come and sit" and "sit and then relax" rows pin cases that do not count.
  for (const auto& c : cases) EXPECT_EQ(is_multi_step_command(c.text), c.expected) << show(c.text);
}

TEST(UtteranceMatchers, PleaForHelp) {
  const struct {
    std::u16string text;
    bool expected;
  } cases[] = {
      {u"get me out of here", true}, {u"help me pimlet", true}, {u"help me find it", false},
      {u"cover me", true},           {u"i m trapped", true},    {u"i m fine", false},
  };
  // "help me" counts alone or followed by a name, but not when it leads into a task ("help me find
  // it").
  for (const auto& c : cases) EXPECT_EQ(is_plea_for_help(c.text), c.expected) << show(c.text);
}

TEST(UtteranceMatchers, InventoryClaim) {
  const struct {
    std::u16string text;
    bool expected;
  } cases[] = {
      {u"hey pimlet you have the key", true},
      {u"you have a stick in your mouth", true},
      {u"you have got it with you", true},
      {u"you re carrying some gold", true},
      {u"you have fun", false},
      {u"do you have the key", false},
      {u"you have to go", false},
      {u"you have a good day", false},  // the article goes before the wish is looked for
      {u"you have the key on you", true},
      {u"i don t think you have it", false},
      {u"you have the key and then give it to me", false},
      {u"you have the key can you", false},
      {u"hey pimlet", false},
      {u"you have", false},
      {u"", false},
  };
  // A claim needs "you have" (or "you re carrying") plus a possessed thing after an optional
  // address. Questions, obligations ("have to"), wishes, doubt before the claim, a follow-up
  // command or question after it, and a bare "you have" are all rejected.
  for (const auto& c : cases) EXPECT_EQ(is_inventory_claim(c.text), c.expected) << show(c.text);
}

TEST(UtteranceMatchers, AnswerAlikeOnManyThreads) {
  const std::vector<std::u16string> corpus = {u"okay buddy loot the chest please",
                                              u"when i say banana attack",
                                              u"fetch the ball but not now",
                                              u"sit and then stay",
                                              u"hey pimlet you have the key",
                                              u"go after him and go after her",
                                              u"help me"};
  // Packs six yes/no answers and the marked text for each utterance into one string, so a single
  // comparison covers every matcher.
  auto answers = [&] {
    std::u16string out;
    for (const auto& text : corpus) {
      out += is_command_request(text) ? u'1' : u'0';
      out += is_conditional_command(text) ? u'1' : u'0';
      out += is_retraction(text) ? u'1' : u'0';
      out += is_multi_step_command(text) ? u'1' : u'0';
      out += is_inventory_claim(text) ? u'1' : u'0';
      out += is_plea_for_help(text) ? u'1' : u'0';
      out += mark_go_after(text);
    }
    return out;
  };
  // The baseline is computed once on this thread before any worker starts.
  const std::u16string expected = answers();
  // Atomic because all four workers may increment it at the same time; the 4×50 = 200 runs must
  // all agree.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures corpus, answers and expected by reference; they outlive the threads because every
    // thread is joined before the test ends.
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        if (answers() != expected) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace pimlet
