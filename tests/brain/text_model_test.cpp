/*
 * Table-driven tests pin down the refusal rules of check_step, check_image_prefill and
 * check_capacity, including which refusal wins when one input breaks several rules. Each case runs
 * the check through outcome, which turns success into an empty string and a thrown exception into
 * its kind plus message. A single string comparison then covers both the exception type and its
 * text.
 */
#include "brain/model/text_model.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pimlet::llama {
namespace {

// Runs fn and returns "" when it succeeds, else the message with a prefix naming the kind.
template <class Fn>
std::string outcome(Fn&& fn) {
  // invalid_argument derives from logic_error, so it must be caught first. In the reverse order
  // every invalid_argument would be reported with the logic_error prefix. Any other exception
  // escapes and fails the test.
  try {
    fn();
    return "";
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  }
}

// Every element is the same valid id, 7 by default, so only a slot changed on purpose can be
// invalid.
std::vector<std::int32_t> filled(std::size_t n, std::int32_t id = 7) { return std::vector<std::int32_t>(n, id); }

TEST(CheckStep, RefusesInOrder) {
  const std::string count = "invalid_argument: Gemma step requires 1..512 tokens";
  const std::string token = "invalid_argument: Invalid Gemma token";
  const std::string room = "invalid_argument: Gemma cache capacity/position exceeded";
  const std::string verify = "invalid_argument: Gemma verify step requires 1..8 tokens";
  // Takes the vector by value, so each case gets its own modified copy. The index must lie inside
  // the vector.
  auto with = [](std::vector<std::int32_t> v, std::size_t at, std::int32_t id) {
    v[at] = id;
    return v;
  };
  // The expected strings show the order of checks. The token count (1..512) comes first, then each
  // id (0..262143), then room (held plus new tokens against capacity), and last the 1..8 limit
  // that applies only to LogitsMode::all. With 511 held, 512 new tokens reach exactly 1023 and
  // fit, while 512 held reach 1024 and are refused.
  const struct {
    const char* name;
    std::vector<std::int32_t> tokens;
    LogitsMode mode;
    std::int64_t held, capacity;
    std::string expected;
  } cases[] = {
      {"one token", filled(1), LogitsMode::last, 0, 1, ""},
      {"512 tokens", filled(512), LogitsMode::none, 0, 512, ""},
      {"no tokens", {}, LogitsMode::last, 0, 100, count},
      {"513 tokens", filled(513), LogitsMode::last, 0, 1000, count},
      {"513 tokens beat a bad id", with(filled(513), 3, -1), LogitsMode::last, 0, 1000, count},
      {"id -1", with(filled(4), 2, -1), LogitsMode::last, 0, 100, token},
      {"id 262,144", with(filled(4), 0, 262144), LogitsMode::last, 0, 100, token},
      {"id 262,143", with(filled(4), 0, 262143), LogitsMode::last, 0, 100, ""},
      {"bad id beats capacity", with(filled(4), 0, 262144), LogitsMode::last, 99, 100, token},
      {"fills capacity", filled(512), LogitsMode::last, 511, 1023, ""},
      {"one past capacity", filled(512), LogitsMode::last, 512, 1023, room},
      {"past the vocabulary window", filled(2), LogitsMode::last, 262143, 262144, room},
      {"verify of 8", filled(8), LogitsMode::all, 0, 100, ""},
      {"verify of 9", filled(9), LogitsMode::all, 0, 100, verify},
      {"capacity beats verify", filled(9), LogitsMode::all, 95, 100, room},
      {"bad id beats verify", with(filled(9), 8, 262144), LogitsMode::all, 0, 100, token},
      {"9 tokens need no verify", filled(9), LogitsMode::last, 0, 100, ""},
  };
  // The case name is streamed so a failing row can be told apart from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { check_step(c.tokens, c.mode, c.held, c.capacity); }), c.expected) << c.name;
  }
}

TEST(CheckImagePrefill, SpansAndRefusals) {
  const std::string input = "invalid_argument: Invalid image prefill input";
  const std::string prompt_token = "invalid_argument: Invalid image prompt token";
  const std::string multiple = "invalid_argument: Multiple image spans unsupported";
  const std::string mismatch = "invalid_argument: Image placeholder count mismatch";
  const std::string not_empty = "logic_error: Image prefill requires empty caches";
  // A one-float buffer, so the image gets a non-null embeddings pointer, unlike the nullptr case.
  const float pixels[1] = {0.0f};
  const std::int32_t P = image_placeholder;
  // The default width of 16 matches the width passed to check_image_prefill below, so only the
  // case built with width 8 mismatches.
  auto image = [&](std::int32_t tokens, std::int32_t width = 16) { return ImageInput{pixels, tokens, width}; };
  // Builds head, then run placeholders, then tail. Spans are half-open: {1, 2} followed by four
  // placeholders puts them at indices 2..5, giving {2, 6}.
  auto prompt = [](std::vector<std::int32_t> head, std::int32_t run, std::vector<std::int32_t> tail) {
    head.insert(head.end(), static_cast<std::size_t>(run), image_placeholder);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The expectations give this order. Input shape (empty, over 512 tokens, null embeddings, width,
  // image tokens outside 1..512, prompt longer than capacity) is checked first. Then comes the
  // prompt scan, which reports whichever of a bad token or a second run it meets first. The
  // placeholder count follows, and empty caches are checked last as a logic_error. A 16-token
  // prompt with capacity 16 is accepted.
  const struct {
    const char* name;
    std::vector<std::int32_t> tokens;
    ImageInput image;
    bool not_empty;
    std::int64_t capacity;
    std::string expected;
    ImageSpan span;
  } cases[] = {
      {"run in the middle", prompt({1, 2}, 4, {3}), image(4), false, 100, "", {2, 6}},
      {"run at the very start", prompt({}, 3, {9, 9}), image(3), false, 100, "", {0, 3}},
      {"run at the very end", prompt({5}, 2, {}), image(2), false, 100, "", {1, 3}},
      {"prompt of only the run", prompt({}, 16, {}), image(16), false, 16, "", {0, 16}},
      {"no tokens", {}, image(1), false, 100, input, {}},
      {"513 tokens", prompt(filled(512), 1, {}), image(1), false, 1000, input, {}},
      {"no embeddings", prompt({1}, 2, {}), ImageInput{nullptr, 2, 16}, false, 100, input, {}},
      {"width differs", prompt({1}, 2, {}), image(2, 8), false, 100, input, {}},
      {"image of 0 tokens", prompt({1}, 2, {}), image(0), false, 100, input, {}},
      {"image of 513 tokens", prompt({1}, 2, {}), image(513), false, 100, input, {}},
      {"prompt beyond capacity", prompt({1, 2}, 2, {}), image(2), false, 3, input, {}},
      {"input beats a bad token", prompt({-1}, 2, {}), image(2, 8), false, 100, input, {}},
      {"negative token", prompt({-1}, 2, {}), image(2), false, 100, prompt_token, {}},
      {"token 262,144", prompt({}, 2, {262144}), image(2), false, 100, prompt_token, {}},
      {"two runs", {1, P, P, 2, P, 3}, image(3), false, 100, multiple, {}},
      {"two runs beat a later bad token", {P, 2, P, -5}, image(2), false, 100, multiple, {}},
      {"bad token before the second run", {P, -5, P}, image(2), false, 100, prompt_token, {}},
      {"no placeholder", {1, 2, 3}, image(1), false, 100, mismatch, {}},
      {"run shorter than the image", prompt({1}, 3, {}), image(4), false, 100, mismatch, {}},
      {"run longer than the image", prompt({1}, 5, {}), image(4), false, 100, mismatch, {}},
      {"model not empty", prompt({1}, 2, {}), image(2), true, 100, not_empty, {}},
      {"prompt checks come first", {1, P, 2, P}, image(2), true, 100, multiple, {}},
  };
  for (const auto& c : cases) {
    // The span is compared only for cases expected to succeed, since a refused call never assigns
    // it.
    ImageSpan span{-1, -1};
    EXPECT_EQ(outcome([&] { span = check_image_prefill(c.tokens, c.image, c.not_empty, 16, c.capacity); }), c.expected)
        << c.name;
    if (c.expected.empty()) {
      EXPECT_EQ(span.start, c.span.start) << c.name;
      EXPECT_EQ(span.end, c.span.end) << c.name;
    }
  }
}

// Capacity must lie in 1..262144 inclusive. Zero, negative values and one past the top are refused
// with one message.
TEST(CheckCapacity, Range) {
  const struct {
    std::int64_t capacity;
    bool ok;
  } cases[] = {{1, true}, {262144, true}, {0, false}, {-1, false}, {262145, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { check_capacity(c.capacity); }),
              c.ok ? "" : "invalid_argument: Invalid Gemma cache capacity")
        << c.capacity;
  }
}

}  // namespace
}  // namespace pimlet::llama
