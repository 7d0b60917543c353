#include "brain/model/prefix_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "brain/model/fake_text_model.h"
#include "tests/support/failure.h"
#include "tests/support/generation_rig.h"
#include "tests/support/scripted_text_model.h"

namespace pimlet::llama {
namespace {

using test::RecordingTextModel;
using Step = RecordingTextModel::Step;
using Chunks = std::vector<std::uint64_t>;

static_assert(std::is_base_of_v<std::invalid_argument, PrefixCache::Capacity>);
static_assert(std::is_base_of_v<std::runtime_error, PrefixCache::Cancelled>);

// Digits have no merges in the fixture: n digits are n tokens.
std::string digits(std::size_t n, std::size_t offset = 0) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('0' + (i + offset) % 10));
  return text;
}

using test::failure;

std::vector<Step> none_steps(const Chunks& chunks) {
  std::vector<Step> steps;
  for (const auto c : chunks) steps.push_back({static_cast<std::int32_t>(c), LogitsMode::none});
  return steps;
}

// A fake model seen through a recorder, with a cache over it.
struct Rig {
  explicit Rig(std::int32_t capacity = 4096) : fake(capacity), model(fake), cache(model, test::fixture_tokenizer()) {}
  FakeTextModel fake;
  RecordingTextModel model;
  PrefixCache cache;
};

// Prompts are decoded in chunks of at most 512, all but the last token, and the recipe is those
// chunks: another cache fed the recipe decodes the same chunks and ends in the same state.
TEST(PrefixCache, ChunksRecipesAndReplay) {
  const struct {
    std::size_t tokens;
    Chunks chunks;
  } cases[] = {
      {1300, {512, 512, 275}}, {513, {512}}, {514, {512, 1}}, {2, {1}}, {1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    Rig first;
    const std::string text = digits(c.tokens);
    const auto result = first.cache.prefill("k", text);
    const std::uint64_t p = c.tokens - 1;
    EXPECT_EQ(result.prefix, p);
    EXPECT_EQ(result.reused, 0u);
    EXPECT_EQ(result.decoded, p);
    EXPECT_EQ(first.model.steps(), none_steps(c.chunks));
    EXPECT_EQ(first.model.size(), 0) << "prefill leaves the model empty";
    EXPECT_EQ(first.cache.length("k"), p);
    const PrefixCache::Recipe recipe = first.cache.recipe("k");
    EXPECT_EQ(recipe.text, text);
    EXPECT_EQ(recipe.chunks, c.chunks);

    Rig second;
    second.cache.prefill("copy", recipe.text, "", false, recipe.chunks);
    EXPECT_EQ(second.model.steps(), none_steps(c.chunks));
    EXPECT_EQ(second.cache.recipe("copy").chunks, c.chunks);

    // Both entries stand at the same place: same held tokens, same last token.
    const auto a = first.cache.prepare("k", false);
    const auto b = second.cache.prepare("copy", false);
    ASSERT_EQ(a.tokens.size(), 1u);
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_EQ(a.snapshot->tokens(), static_cast<std::int32_t>(p));
    first.model.restore(a.snapshot);
    second.model.restore(b.snapshot);
    EXPECT_EQ(first.model.held(), second.model.held());
  }
}

TEST(PrefixCache, RecipeRefusals) {
  Rig rig;
  rig.cache.prefill("base", digits(10));
  const std::string text = digits(21);  // p = 20
  const struct {
    const char* name;
    Chunks recipe;
    std::string base;
  } cases[] = {
      {"chunk above 512", {600}, ""}, {"zero chunk", {0, 20}, ""},       {"sum short", {10}, ""},
      {"sum over", {15, 15}, ""},     {"with a base key", {20}, "base"},
  };
  for (const auto& c : cases) {
    rig.model.reset_counts();
    EXPECT_EQ(failure([&] { rig.cache.prefill("k", text, c.base, false, c.recipe); }), "Invalid prefill recipe")
        << c.name;
    EXPECT_TRUE(rig.model.steps().empty()) << c.name;
    EXPECT_FALSE(rig.cache.contains("k")) << c.name;
  }
  // A 600-token prefix may replay as [512, 87] but never as [600].
  EXPECT_EQ(failure([&] { rig.cache.prefill("big", digits(601), "", false, Chunks{600}); }), "Invalid prefill recipe");
  EXPECT_EQ(failure([&] { rig.cache.prefill("big", digits(601), "", false, Chunks{512, 88}); }), "");
}

TEST(PrefixCache, SysIsRebuiltOnlyWhenItChanges) {
  Rig rig;
  const std::string text = digits(40);
  rig.cache.prefill("sys", text);
  rig.model.reset_counts();
  const std::uint64_t before = rig.cache.use_counter();
  const auto again = rig.cache.prefill("sys", text);
  EXPECT_EQ(again.prefix, 39u);
  EXPECT_EQ(again.reused, 39u);
  EXPECT_EQ(again.decoded, 0u);
  EXPECT_TRUE(rig.model.steps().empty());
  EXPECT_EQ(rig.cache.use_counter(), before + 1);

  // Another text is decoded again; another key with the same text is too.
  EXPECT_EQ(rig.cache.prefill("sys", digits(41)).decoded, 40u);
  EXPECT_EQ(rig.cache.prefill("other", digits(41)).decoded, 40u);
  EXPECT_EQ(rig.cache.prefill("other", digits(41)).decoded, 40u);
}

// A prefix built on a base decodes only past the base; its recipe carries the base's chunks on.
TEST(PrefixCache, BaseReuseBoundaryAndDrop) {
  Rig rig;
  rig.cache.prefill("sys", digits(700));  // chunks 512, 187
  rig.model.reset_counts();
  const auto result = rig.cache.prefill("t1", digits(1000), "sys");
  EXPECT_EQ(result.prefix, 999u);
  EXPECT_EQ(result.reused, 699u);
  EXPECT_EQ(result.decoded, 300u);
  EXPECT_EQ(rig.model.restores(), 1u);
  EXPECT_EQ(rig.model.steps(), none_steps({300}));
  EXPECT_EQ(rig.cache.recipe("t1").chunks, (Chunks{512, 187, 300}));
  EXPECT_GE(rig.cache.last_restore_ms(), 0.0);

  // The recipe of an entry built on a base rebuilds it without the base.
  Rig other;
  other.cache.prefill("t1", digits(1000), "", false, rig.cache.recipe("t1").chunks);
  EXPECT_EQ(other.model.steps(), none_steps({512, 187, 300}));

  // A text that does not extend the base fails before any decode and changes nothing.
  rig.model.reset_counts();
  EXPECT_EQ(failure([&] { rig.cache.prefill("t2", digits(1000, 1), "t1"); }), "bad boundary");
  EXPECT_TRUE(rig.model.steps().empty());
  EXPECT_EQ(rig.model.restores(), 0u);
  EXPECT_FALSE(rig.cache.contains("t2"));
  EXPECT_THROW(rig.cache.prefill("t2", digits(1100), "missing"), std::out_of_range);

  // Dropping the base removes it once it has been restored.
  rig.cache.prefill("t2", digits(1100), "t1", true);
  EXPECT_FALSE(rig.cache.contains("t1"));
  EXPECT_EQ(rig.cache.length("t2"), 1099u);
  EXPECT_EQ(rig.cache.recipe("t2").chunks, (Chunks{512, 187, 300, 100}));
}

// Text after the last marker-like special of the base is tokenized again, so merges across the
// boundary come out as a whole prompt would give them.
TEST(PrefixCache, ExtensionRetokenizesAfterTheLastSpecial) {
  Rig rig;
  rig.cache.prefill("k1", "<bos>x<|turn>th");
  EXPECT_EQ(rig.cache.length("k1"), 3u);  // <bos> x <|turn> th
  rig.model.reset_counts();
  const auto result = rig.cache.prefill("k2", "<bos>x<|turn>the", "k1");
  EXPECT_EQ(result.prefix, 3u) << "<bos> x <|turn> the: 'th' + 'e' merged again";
  EXPECT_EQ(result.reused, 3u);
  EXPECT_EQ(result.decoded, 0u);
  const auto resume = rig.cache.prepare("k2", false);
  EXPECT_EQ(resume.tokens, std::vector<std::int32_t>{test::fixture_id("the")});
}

TEST(PrefixCache, RefusalsLeaveEverythingAsItWas) {
  Rig rig(100);
  rig.cache.prefill("sys", digits(10));
  const std::string long_key(257, 'k');
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"empty key", [&] { rig.cache.prefill("", digits(5)); }, "Invalid Gemma prefix input"},
      {"257-byte key", [&] { rig.cache.prefill(long_key, digits(5)); }, "Invalid Gemma prefix input"},
      {"extend without base", [&] { rig.cache.extend("k", digits(5), "", false); }, "Invalid Gemma prefix input"},
      {"no tokens", [&] { rig.cache.prefill("k", ""); }, "Gemma prefix plus reply budget exceeds context capacity"},
      {"prompt plus budget", [&] { rig.cache.prefill("k", digits(81), "", false, {}, {}, 20); },
       "Gemma prefix plus reply budget exceeds context capacity"},
      {"budget above capacity", [&] { rig.cache.prefill("k", digits(5), "", false, {}, {}, 101); },
       "Gemma prefix plus reply budget exceeds context capacity"},
      {"extend over capacity", [&] { rig.cache.extend("k", digits(81), "sys", false, 20); },
       "Gemma prefix plus reply budget exceeds context capacity"},
  };
  for (const auto& c : cases) {
    rig.model.reset_counts();
    EXPECT_EQ(failure(c.call), c.message) << c.name;
    EXPECT_TRUE(rig.model.steps().empty()) << c.name;
    EXPECT_EQ(rig.cache.keys(), PrefixCache::KeySet{"sys"}) << c.name;
  }
  EXPECT_EQ(failure([&] { rig.cache.prefill("k", digits(80), "", false, {}, {}, 20); }), "");
  EXPECT_THROW(rig.cache.prefill("k", digits(81), "", false, {}, {}, 20), PrefixCache::Capacity);

  // Every operation that needs the model wants it idle.
  rig.model.forward(std::vector<std::int32_t>{1}, LogitsMode::none);
  EXPECT_EQ(failure([&] { rig.cache.prefill("k", digits(5)); }), "Prefix prefill requires idle model");
  EXPECT_EQ(failure([&] { rig.cache.extend("k", digits(12), "sys", false); }), "Prefix prefill requires idle model");
  EXPECT_EQ(failure([&] { rig.cache.prepare("sys", false); }), "Prefix prepare requires idle model");
  rig.model.clear();
  EXPECT_THROW(rig.cache.prepare("missing", false), std::out_of_range);
  EXPECT_THROW(rig.cache.length("missing"), std::out_of_range);
  EXPECT_THROW(rig.cache.recipe("missing"), std::out_of_range);
}

TEST(PrefixCache, CancelStopsBetweenChunks) {
  Rig rig;
  rig.cache.prefill("k", digits(20));
  int asked = 0;
  const auto at_once = [&] { return ++asked > 0; };
  EXPECT_THROW(rig.cache.prefill("k", digits(1300), "", false, {}, at_once), PrefixCache::Cancelled);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rig.model.size(), 0) << "nothing decoded";
  EXPECT_EQ(rig.cache.length("k"), 19u) << "the old entry stays";

  // After one chunk: the model holds it, the dropped base is gone, the key's entry is unchanged.
  rig.cache.prefill("base", digits(30));
  asked = 0;
  const auto after_one = [&] { return ++asked > 1; };
  EXPECT_EQ(failure([&] { rig.cache.prefill("k", digits(1300), "base", true, {}, after_one); }), "prefill cancelled");
  EXPECT_EQ(rig.model.size(), 29 + 512);
  EXPECT_FALSE(rig.cache.contains("base"));
  EXPECT_EQ(rig.cache.length("k"), 19u);
}

// Above the limit of 8 the least recently used unpinned entry goes; pinned entries never do.
TEST(PrefixCache, EvictionSparesPinnedEntries) {
  const auto fill = [](PrefixCache& cache, int count) {
    for (int i = 1; i <= count; ++i) cache.prefill("k" + std::to_string(i), digits(3));
  };
  {
    Rig rig;
    rig.cache.set_pinned({});
    fill(rig.cache, 8);
    EXPECT_EQ(rig.cache.size(), 8u);
    rig.cache.prepare("k1", false);  // k1 is used again: k2 is now the oldest
    rig.cache.prefill("k9", digits(3));
    EXPECT_EQ(rig.cache.size(), 8u);
    EXPECT_TRUE(rig.cache.contains("k1"));
    EXPECT_FALSE(rig.cache.contains("k2"));
  }
  {
    Rig rig;
    rig.cache.set_pinned({"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"});
    fill(rig.cache, 9);
    EXPECT_EQ(rig.cache.size(), 9u);
    fill(rig.cache, 9);
    EXPECT_EQ(rig.cache.size(), 9u);
  }
  {
    // "sys" is pinned from the start and outlives any number of newer entries.
    Rig rig;
    rig.cache.prefill("sys", digits(4));
    fill(rig.cache, 20);
    EXPECT_EQ(rig.cache.size(), 8u);
    EXPECT_TRUE(rig.cache.contains("sys"));
    EXPECT_TRUE(rig.cache.contains("k20"));
    EXPECT_FALSE(rig.cache.contains("k12"));

    // retain keeps pinned and listed keys only.
    EXPECT_EQ(rig.cache.retain({"k20", "nope"}), 6u);
    EXPECT_EQ(rig.cache.keys(), (PrefixCache::KeySet{"sys", "k20"}));
  }
}

TEST(PrefixCache, PinnedSetRefusals) {
  Rig rig;
  rig.cache.set_pinned({"sys", "a"});
  PrefixCache::KeySet too_many;
  for (int i = 0; i < 65; ++i) too_many.insert("k" + std::to_string(i));
  EXPECT_EQ(failure([&] { rig.cache.set_pinned(too_many); }), "Too many pinned Gemma prefixes");
  EXPECT_EQ(failure([&] { rig.cache.set_pinned({std::string(257, 'x')}); }), "Invalid pinned prefix key");
  EXPECT_EQ(failure([&] { rig.cache.set_pinned({""}); }), "Invalid pinned prefix key");
  EXPECT_EQ(rig.cache.pinned(), (PrefixCache::KeySet{"sys", "a"}));
  too_many.erase(too_many.begin());
  EXPECT_EQ(failure([&] { rig.cache.set_pinned(too_many); }), "");
}

// Entries made elsewhere have no recipe, and neither has anything built on them.
TEST(PrefixCache, AdoptedEntriesCannotBeReplayed) {
  Rig rig;
  const std::vector<std::int32_t> tokens = test::fixture_tokenizer().encode("01234");
  ASSERT_EQ(tokens.size(), 5u);
  rig.model.forward(std::span(tokens).first(4), LogitsMode::none);
  const auto four = rig.model.save();
  rig.model.forward(std::span(tokens).last(1), LogitsMode::none);
  const auto five = rig.model.save();
  rig.model.clear();

  EXPECT_EQ(failure([&] { rig.cache.adopt("a", "01234", tokens, five); }), "Invalid partial prefix");
  EXPECT_EQ(failure([&] { rig.cache.adopt("a", "01234", {}, nullptr); }), "Invalid partial prefix");
  EXPECT_EQ(failure([&] { rig.cache.adopt("", "01234", tokens, four); }), "Invalid partial prefix");
  EXPECT_FALSE(rig.cache.contains("a"));
  rig.cache.adopt("a", "01234", tokens, four);
  EXPECT_EQ(rig.cache.length("a"), 4u);
  EXPECT_EQ(failure([&] { rig.cache.recipe("a"); }), "Imported prefix has no replay recipe");
  EXPECT_THROW(rig.cache.recipe("a"), std::logic_error);

  const auto resume = rig.cache.prepare("a", false);
  EXPECT_EQ(resume.tokens, std::vector<std::int32_t>{tokens.back()});
  EXPECT_EQ(resume.snapshot, four);

  rig.cache.prefill("b", "0123456789", "a");
  EXPECT_EQ(rig.cache.length("b"), 9u);
  EXPECT_EQ(failure([&] { rig.cache.recipe("b"); }), "Imported prefix has no replay recipe");

  // A one-token adopted entry has nothing to restore and still serves as a base.
  rig.cache.adopt("one", "0", {test::fixture_id("0")}, nullptr);
  EXPECT_EQ(rig.cache.prefill("two", "0123", "one").reused, 0u);
  EXPECT_EQ(rig.cache.length("two"), 3u);
}

TEST(PrefixCache, ExtendAndPrepareHandOverTheRest) {
  Rig rig;
  rig.cache.prefill("base", digits(10));
  rig.cache.prefill("key", digits(3));
  rig.model.reset_counts();
  const auto out = rig.cache.extend("key", digits(25), "base", false);
  EXPECT_EQ(out.counts.prefix, 24u);
  EXPECT_EQ(out.counts.reused, 9u);
  EXPECT_EQ(out.counts.decoded, 15u);
  ASSERT_EQ(out.tokens.size(), 16u) << "the base's held-back token first";
  EXPECT_EQ(out.tokens.front(), test::fixture_id("9"));
  EXPECT_EQ(out.snapshot->tokens(), 9);
  EXPECT_FALSE(rig.cache.contains("key")) << "extend removes the target key";
  EXPECT_TRUE(rig.cache.contains("base"));
  EXPECT_TRUE(rig.model.steps().empty() && rig.model.size() == 0) << "extend decodes nothing";

  rig.cache.extend("key", digits(25), "base", true);
  EXPECT_FALSE(rig.cache.contains("base"));

  rig.cache.prefill("p", digits(12));
  const auto resume = rig.cache.prepare("p", true);
  EXPECT_EQ(resume.tokens, std::vector<std::int32_t>{test::fixture_id("1")});
  EXPECT_FALSE(rig.cache.contains("p"));

  // extend makes room for the entry the caller will adopt.
  Rig full;
  full.cache.set_pinned({});
  for (int i = 1; i <= 8; ++i) full.cache.prefill("k" + std::to_string(i), digits(4));
  full.cache.extend("new", digits(9), "k8", false);
  EXPECT_EQ(full.cache.size(), 7u);
  EXPECT_FALSE(full.cache.contains("k1"));
}

TEST(PrefixCache, QueriesSwapAndCopies) {
  Rig rig;
  rig.cache.prefill("k", "0123");
  EXPECT_TRUE(rig.cache.has_text("k", "0123"));
  EXPECT_FALSE(rig.cache.has_text("k", "01234"));
  EXPECT_TRUE(rig.cache.covers("k", "012345"));
  EXPECT_TRUE(rig.cache.covers("k", "0123"));
  EXPECT_FALSE(rig.cache.covers("k", "012"));
  EXPECT_FALSE(rig.cache.covers("missing", "0123"));

  // A copy keeps the entries (a session's roll-back); swap puts it back.
  PrefixCache saved = rig.cache;
  rig.cache.clear();
  rig.cache.set_pinned({"x"});
  rig.cache.prefill("x", "55");
  rig.cache.swap(saved);
  EXPECT_EQ(rig.cache.keys(), PrefixCache::KeySet{"k"});
  EXPECT_EQ(rig.cache.pinned(), PrefixCache::KeySet{"sys"});
  EXPECT_EQ(saved.keys(), PrefixCache::KeySet{"x"});
  EXPECT_TRUE(rig.cache.touch("k"));
  EXPECT_FALSE(rig.cache.touch("missing"));
  EXPECT_TRUE(rig.cache.erase("k"));
  EXPECT_FALSE(rig.cache.erase("k"));

  Rig elsewhere;
  EXPECT_EQ(failure([&] { rig.cache.swap(elsewhere.cache); }), "Mismatched prefix owners");
}

}  // namespace
}  // namespace pimlet::llama
