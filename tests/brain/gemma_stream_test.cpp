/*
 * Tests for GemmaStream, which turns generated token ids into text deltas. start returns the
 * prefix once, accept returns each token's new text, and finish flushes whatever is held. The
 * cases cover the token limit, the stop flag and end tokens. They cover UTF-8 characters assembled
 * from byte tokens, with U+FFFD for each byte of a broken run, and the rules that end a reply.
 * They also cover refused configurations and calls made before start. Every stream is built by
 * make over the fixture tokenizer with a single end token.
 */
#include "brain/generation/gemma_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/failure.h"
#include "tests/support/generation_rig.h"

namespace pimlet::llama {
namespace {

using test::fixture_byte;
using test::fixture_id;
using Ids = std::vector<std::int32_t>;

// A single end token; the Refusals cases show the list must hold 1 to 8 tokens.
const Ids eos = {test::fixture_eos};
const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

using test::failure;

// Game kind 0 is the case in which a finished SAY line does not end the reply.
GemmaStream make(std::int32_t limit, std::string_view prefix = "", std::int32_t game_kind = 0) {
  return GemmaStream(test::fixture_tokenizer(), eos, limit, prefix, game_kind);
}

Ids pieces(std::initializer_list<const char*> list) {
  Ids ids;
  for (const char* p : list) ids.push_back(fixture_id(p));
  return ids;
}

// Maps each byte of text to its byte token, so a multi-byte character becomes several tokens.
Ids bytes(std::string_view text) {
  Ids ids;
  for (const char c : text) ids.push_back(fixture_byte(static_cast<unsigned char>(c)));
  return ids;
}

Ids join(std::initializer_list<Ids> parts) {
  Ids all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Feeds tokens (each with the same stop flag) and returns the delta of each call.
std::vector<std::string> feed(GemmaStream& stream, const Ids& tokens, bool stop = false) {
  std::vector<std::string> deltas;
  for (const auto t : tokens) deltas.push_back(stream.accept(t, stop));
  return deltas;
}

// The limit counts kept tokens, and a negative limit acts as 0. With the stop flag set, the first
// token is still kept and the next ends the stream. An end token ends the stream and is neither
// kept nor shown. Special token 4 shows nothing but is kept and counted.
TEST(GemmaStream, LimitsStopsAndEndTokens) {
  const std::int32_t a = fixture_id("a"), b = fixture_id("b"), c = fixture_id("c");
  const struct {
    const char* name;
    std::int32_t limit;
    bool stop;
    Ids tokens;
    std::vector<std::string> deltas;
    Ids kept;
    bool finished;
  } cases[] = {
      {"limit 0 finishes at once", 0, false, {a, b}, {"", ""}, {}, true},
      {"limit 1 keeps one token", 1, false, {a, b, c}, {"a", "", ""}, {a}, true},
      {"negative limit is 0", -5, false, {a}, {""}, {}, true},
      {"limit 3", 3, false, {a, b, c, a}, {"a", "b", "c", ""}, {a, b, c}, true},
      {"stop from the start keeps the first token", 10, true, {a, b, c}, {"a", "", ""}, {a}, true},
      {"end token first: empty reply", 10, false, {test::fixture_eos, a}, {"", ""}, {}, true},
      {"end token later", 10, false, {a, test::fixture_eos, b}, {"a", "", ""}, {a}, true},
      {"a special decodes to nothing but counts", 10, false, {4, a}, {"", "a"}, {4, a}, false},
  };
  for (const auto& c : cases) {
    GemmaStream stream = make(c.limit);
    EXPECT_EQ(stream.start(), "") << c.name;
    EXPECT_EQ(feed(stream, c.tokens, c.stop), c.deltas) << c.name;
    EXPECT_EQ(stream.finished(), c.finished) << c.name;
    EXPECT_EQ(stream.tokens(), c.kept) << c.name;
  }

  // The special token clears the first flag: a stop then ends the stream.
  GemmaStream stream = make(10);
  stream.start();
  // The special token is the first token, so the stop does not end the stream yet. The next stop
  // does, and that token's text is not shown.
  EXPECT_EQ(stream.accept(4, true), "");
  EXPECT_FALSE(stream.finished());
  EXPECT_EQ(stream.accept(a, true), "");
  EXPECT_TRUE(stream.finished());
  // Once finished, an empty token and finish both return nothing.
  EXPECT_EQ(stream.accept(std::nullopt, false), "");
  EXPECT_EQ(stream.finish(), "");
}

TEST(GemmaStream, PrefixIsReturnedOnceAndCounted) {
  GemmaStream stream = make(5, "ACT:");
  EXPECT_EQ(stream.text(), "ACT:");
  // start hands the prefix out once; a second call returns nothing.
  EXPECT_EQ(stream.start(), "ACT:");
  EXPECT_EQ(stream.start(), "");
  EXPECT_EQ(stream.accept(fixture_id("F"), false), "F");
  EXPECT_EQ(stream.accept(fixture_id(":"), false), ":");
  EXPECT_EQ(stream.text(), "ACT:F:");
  EXPECT_EQ(stream.accept(std::nullopt, false), "") << "no token, no change";
  // Only generated tokens are kept, never the prefix or an empty accept.
  EXPECT_EQ(stream.tokens().size(), 2u);

  // A prefix of several-byte characters is counted in code points, not bytes.
  GemmaStream wide = make(5, "日本");
  wide.start();
  EXPECT_EQ(wide.accept(fixture_id("é"), false), "é");
  EXPECT_EQ(wide.text(), "日本é");
}

// A character spelled by byte tokens comes out whole once its last byte arrives; whatever is still
// held when the stream ends comes out as one U+FFFD per byte. The deltas always add up to text().
TEST(GemmaStream, ByteTokensAreHeldUntilTheirCharacterIsWhole) {
  const std::string dog = "\xF0\x9F\x90\xB6";  // U+1F436
  const std::string fox = "\xF0\x9F\xA6\x8A";  // U+1F98A
  enum class End { none, finish, end_token, limit, stop };
  const struct {
    const char* name;
    Ids tokens;
    std::int32_t limit;
    End end;
    std::vector<std::string> deltas;  // one per token, then one for the ending
  } cases[] = {
      {"emoji split over four byte tokens", bytes(dog), 10, End::finish, {"", "", "", dog, ""}},
      {"two emojis back to back",
       join({bytes(dog), bytes(fox)}),
       10,
       End::finish,
       {"", "", "", dog, "", "", "", fox, ""}},
      {"text around an emoji",
       join({pieces({"h"}), bytes(dog), pieces({"!"})}),
       10,
       End::finish,
       {"h", "", "", "", dog, "!", ""}},
      {"two-byte character", bytes("\xC3\xA9"), 10, End::finish, {"", "é", ""}},
      {"a special inside the run", join({bytes("\xC3"), Ids{4}, bytes("\xA9")}), 10, End::finish, {"", "", "é", ""}},
      {"held bytes flushed by finish",
       bytes(dog.substr(0, 3)),
       10,
       End::finish,
       {"", "", "", replacement + replacement + replacement}},
      {"held bytes flushed by an end token",
       bytes(dog.substr(0, 2)),
       10,
       End::end_token,
       {"", "", replacement + replacement}},
      {"held bytes flushed at the limit", bytes(dog.substr(0, 2)), 2, End::limit, {"", "", replacement + replacement}},
      {"held bytes flushed by a stop",
       bytes(dog.substr(0, 3)),
       10,
       End::stop,
       {"", "", "", replacement + replacement + replacement}},
      {"broken run shown at once",
       join({bytes(dog.substr(0, 2)), pieces({"a"})}),
       10,
       End::finish,
       {"", "", replacement + replacement + "a", ""}},
      {"byte that starts nothing", bytes("\xFF"), 10, End::finish, {replacement, ""}},
      {"lone continuation byte", bytes("\x80"), 10, End::finish, {replacement, ""}},
      {"surrogate lead is no character", bytes("\xED\xA0"), 10, End::finish, {"", replacement + replacement, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run ends with every held byte flushed: a non-byte piece shows them at once, and a byte
    // that cannot start a character (0xFF, a lone 0x80) shows as U+FFFD straight away. ED A0 is
    // refused at its second byte, and the ending is one of finish, an end token, the limit or a
    // stop. A special inside a run does not break it.
    GemmaStream stream = make(c.limit);
    std::string reply = stream.start();
    std::vector<std::string> deltas = feed(stream, c.tokens);
    switch (c.end) {
      case End::finish:
        deltas.push_back(stream.finish());
        break;
      case End::end_token:
        deltas.push_back(stream.accept(test::fixture_eos, false));
        break;
      case End::limit:
        // With limit 2 and two byte tokens already held, this third token hits the limit and
        // flushes them.
        deltas.push_back(stream.accept(fixture_id("a"), false));
        break;
      case End::stop:
        // A stop on a later token ends the stream and flushes the held bytes.
        deltas.push_back(stream.accept(fixture_id("a"), true));
        break;
      case End::none:
        break;
    }
    EXPECT_EQ(deltas, c.deltas);
    EXPECT_TRUE(stream.finished());
    // The prefix plus every delta must rebuild text() exactly, so no byte is lost or shown twice.
    for (const auto& d : deltas) reply += d;
    EXPECT_EQ(reply, stream.text());
    // A finished stream ignores further tokens and a repeated finish.
    EXPECT_EQ(stream.accept(fixture_id("a"), false), "");
    EXPECT_EQ(stream.finish(), "");
  }
}

// The reply rules: a delivery token at the start sets the rule flag (even when it arrives as
// bytes); the model starting the human's turn ends the reply, but never on its first token.
TEST(GemmaStream, ReplyRulesAndGameRule) {
  GemmaStream delivered = make(10);
  delivered.start();
  EXPECT_FALSE(delivered.rule_flag());
  // The three-byte delivery character sets the rule flag once it is whole, even though it arrives
  // as separate byte tokens.
  EXPECT_EQ(feed(delivered, bytes("\xE2\x91\xA0")), (std::vector<std::string>{"", "", "\xE2\x91\xA0"}));
  EXPECT_TRUE(delivered.rule_flag());
  // The flag can also come from the prefix, set at construction before start.
  EXPECT_TRUE(make(10, "\xE2\x91\xA1").rule_flag()) << "set from the prefix at construction";

  // The "\nuser:" signal ends the reply on the ':' token. That token's delta is still returned;
  // the x after it is not shown.
  const Ids turn = pieces({"h", "i", "\n", "u", "s", "e", "r", ":", "x"});
  GemmaStream jar = make(20);
  jar.start();
  const auto deltas = feed(jar, turn);
  EXPECT_EQ(deltas[7], ":") << "the ending token's delta still arrives";
  EXPECT_EQ(deltas[8], "");
  EXPECT_TRUE(jar.finished());
  EXPECT_EQ(jar.text(), "hi\nuser:");

  // A prefix that already holds the signal does not end the reply before its first token.
  GemmaStream early = make(20, "\nuser:");
  early.start();
  EXPECT_EQ(early.accept(fixture_id("x"), false), "x");
  EXPECT_FALSE(early.finished());
  EXPECT_EQ(early.accept(fixture_id("y"), false), "y");
  EXPECT_TRUE(early.finished());

  // A finished SAY line ends a game chat, not a jar chat.
  const Ids say = pieces({"S", "A", "Y", ":", "h", "i", "\n", "o", "k"});
  // Game kinds 1 and 2 end the reply once the SAY line is finished with a newline, dropping "ok";
  // kind 0 continues.
  for (const std::int32_t game : {0, 1, 2}) {
    GemmaStream stream = make(20, "", game);
    stream.start();
    feed(stream, say);
    EXPECT_EQ(stream.text(), game == 0 ? "SAY:hi\nok" : "SAY:hi\n") << game;
  }
}

// The construction cases require 1–8 end tokens, each within 0–262143, and a limit of at most
// 262144. A 65537-byte prefix is refused, while 65536 bytes with the largest limit is accepted.
// accept and finish must follow start.
TEST(GemmaStream, Refusals) {
  const Ids nine(9, 1);
  const Ids big = {262144};
  const Ids negative = {-1};
  const std::string long_prefix(65537, 'x');
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"no end tokens", [] { GemmaStream(test::fixture_tokenizer(), {}, 5, "", 0); },
       "Invalid Gemma stream configuration"},
      {"nine end tokens", [&] { GemmaStream(test::fixture_tokenizer(), nine, 5, "", 0); },
       "Invalid Gemma stream configuration"},
      {"limit above 262,144", [] { make(262145); }, "Invalid Gemma stream configuration"},
      {"long prefix", [&] { make(5, long_prefix); }, "Invalid Gemma stream configuration"},
      {"end token 262,144", [&] { GemmaStream(test::fixture_tokenizer(), big, 5, "", 0); }, "Invalid Gemma EOS token"},
      {"negative end token", [&] { GemmaStream(test::fixture_tokenizer(), negative, 5, "", 0); },
       "Invalid Gemma EOS token"},
      {"accept before start", [] { make(5).accept(1, false); }, "Start Gemma stream before accepting tokens"},
      {"finish before start", [] { make(5).finish(); }, "Start Gemma stream before finishing"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.call), c.message) << c.name;
  EXPECT_EQ(failure([] { make(262144, std::string(65536, 'x')); }), "");

  GemmaStream stream = make(5);
  stream.start();
  // Out-of-range generated ids are refused and leave tokens() empty.
  EXPECT_EQ(failure([&] { stream.accept(262144, false); }), "Invalid generated Gemma token");
  EXPECT_EQ(failure([&] { stream.accept(-1, false); }), "Invalid generated Gemma token");
  EXPECT_TRUE(stream.tokens().empty());
  // 262143 is in range but beyond the fixture vocabulary, so it shows nothing yet is kept.
  EXPECT_EQ(stream.accept(262143, false), "") << "an id beyond the vocabulary decodes to nothing";
  EXPECT_EQ(stream.tokens(), Ids{262143});
}

}  // namespace
}  // namespace pimlet::llama
