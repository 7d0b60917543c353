/*
 * Tests three things. First, how a reply is cut to the part the listener heard. Second, how a chat
 * becomes a stored history turn. Third, how a Session keeps a live span in which each turn's
 * prompt extends the last one. The cut_to_heard and make_history_turn cases pin down pure text
 * rules. The SessionLive cases drive a session through LiveRig, which installs two history turns
 * first, and check which state text is placed, when the span is shed back to a words-only prompt,
 * which cache entries survive a shed, and how a heard fraction amends the last reply once, with a
 * failed decode leaving everything as it was.
 */
#include "brain/session/history_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brain/model/fake_text_model.h"
#include "brain/session/prompt_framing.h"
#include "brain/session/session.h"
#include "tests/support/failing_text_model.h"
#include "tests/support/failure.h"
#include "tests/support/generation_rig.h"
#include "tests/support/session_rig.h"

namespace pimlet {
namespace {

// Every cut in these cases keeps this token at the front of the reply, even when no speech is kept
// at all.
const std::string circled_one = "\xE2\x91\xA0";  // U+2460, a delivery token

// Each cut backs up to the space before the word holding the target index and adds " ...
// (interrupted)": a third lands in "five", so the speech ends at "four". In every case the ACT
// lines after the speech stay as they were.
TEST(CutToHeard, KeepsWhatWasHeard) {
  // 62 code points of speech: a third is index 20 (inside "five"), a half index 31 (inside "seven").
  const std::string reply =
      circled_one + "one two three four five six seven eight nine ten eleven twelve\nACT:sit\nACT:wag";
  struct Case {
    double heard;
    std::string expected;
  };
  // The fractions fall into bands: 0.2 and below keep no speech, 0.25 and 0.3 give the third cut,
  // 0.4 and 0.5 the half cut, and 0.65 or more leave the reply unchanged.
  const Case cases[] = {
      {0.0, circled_one + "\nACT:sit\nACT:wag"},
      {0.2, circled_one + "\nACT:sit\nACT:wag"},
      {0.25, circled_one + "one two three four ... (interrupted)\nACT:sit\nACT:wag"},
      {0.3, circled_one + "one two three four ... (interrupted)\nACT:sit\nACT:wag"},
      {0.4, circled_one + "one two three four five six ... (interrupted)\nACT:sit\nACT:wag"},
      {0.5, circled_one + "one two three four five six ... (interrupted)\nACT:sit\nACT:wag"},
      {0.65, reply},
      {0.7, reply},
      {1.0, reply},
  };
  for (const Case& c : cases) {
    // Labels a failure with its fraction, since several fractions share one expected text.
    SCOPED_TRACE(c.heard);
    EXPECT_EQ(cut_to_heard(reply, c.heard), c.expected);
  }
}

TEST(CutToHeard, EdgeShapes) {
  struct Case {
    const char* name;
    std::string reply;
    double heard;
    std::string expected;
  };
  // With no token and no action lines, a reply cut to nothing is empty, without even the
  // interrupted mark; a newline counts as a break between words and the lines after the cut are
  // dropped; the two-byte characters come out whole.
  const Case cases[] = {
      {"plain speech, nothing heard", "Hello there friend", 0.1, ""},
      {"no space before the target keeps no speech", circled_one + "Supercalifragilistic wow\nACT:sit", 0.3,
       circled_one + "\nACT:sit"},
      {"interrupted mark of the history goes", "Hello there ...", 0.9, "Hello there"},
      {"a reply of only the mark is empty", "  ...  ", 0.9, ""},
      {"speech on several lines", "one two\nthree four\nfive six", 0.5, "one two\nthree ... (interrupted)"},
      {"actions only", "ACT:sit", 0.3, "ACT:sit"},
      {"end white space and special tokens go first", "  Woof woof woof woof<eos> \n", 0.9, "Woof woof woof woof"},
      {"multi-byte speech counts code points", "\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9",
       0.5, "\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9 ... (interrupted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_to_heard(c.reply, c.heard), c.expected);
  }
}

// make_history_turn takes the text after the "HUMAN" marker line, trimmed, as the user's words,
// and the whole body untrimmed when the marker is missing. The reply loses special tokens, stage
// directions between asterisks, and everything from a line where the model began writing the
// human's turn.
TEST(HistoryTurn, FromAChat) {
  struct Case {
    const char* name;
    const char* body;
    const char* reply;
    const char* suffix;
    bool cancelled;
    const char* user;
    const char* kept_reply;
  };
  // A cancelled reply ends in " ..." or is just "..." when nothing was said; the suffix joins the
  // words after a blank line, but only when the reply is not blank.
  const Case cases[] = {
      {"words after the marker", "STATE\nmood=calm\nHUMAN\n hello there ", "Hi!", "", false, "hello there", "Hi!"},
      {"no marker keeps the body", " STATE only ", "Hi!", "", false, " STATE only ", "Hi!"},
      {"reply cut where the model wrote the human's turn", "HUMAN\nhi", "Hello!\nHuman: and then", "", false, "hi",
       "Hello!"},
      {"cancelled reply gets the interrupted mark", "HUMAN\nhi", "Hello there<eos>", "", true, "hi", "Hello there ..."},
      {"cancelled with nothing said", "HUMAN\nhi", " <eos> ", "", true, "hi", "..."},
      {"stage directions go", "HUMAN\nhi", "*wags tail* Hello!", "", false, "hi", "Hello!"},
      {"suffix joins the words", "HUMAN\nhi", "Yes", "(they smiled)", false, "hi\n\n(they smiled)", "Yes"},
      {"no suffix for a blank reply", "HUMAN\nhi", "  ", "(they smiled)", false, "hi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are the turn body, the raw reply, the suffix and whether the reply was
    // cancelled.
    const HistoryTurn turn = make_history_turn(c.body, c.reply, c.suffix, c.cancelled);
    EXPECT_EQ(turn.user, c.user);
    EXPECT_EQ(turn.reply, c.kept_reply);
  }
}

using llama::Session;
using llama::SessionTestAccess;

// The header that opens the updates block of a live turn whose state only changed in place.
const std::string updates_head = "UPDATES SINCE THE STATE ABOVE (each replaces what it describes; newest last)\n";
// The fixture's system text framed alone; every words-only prompt in these tests starts with it.
const std::string framed = framed_base("You are Pimlet, a small dog.");

// Rebuilds, turn by turn, the prompt a fresh install of this history gives; tests compare against
// it to show that a shed or a reinstall lands on the same bytes.
std::string history_prompt(const std::vector<HistoryTurn>& turns) {
  std::string text = framed;
  for (const HistoryTurn& turn : turns) text = frame_turn(text, turn);
  return text;
}

// A session holding two turns from before the live span, so the span starts at "t2".
struct LiveRig {
  // The lock is taken in the initializer list before install_base runs and held for the rig's
  // whole life, so every session call in a test runs under it.
  LiveRig() : hold(rig.session.lock()) { rig.session.install_base(true, {{"hello", "Hi!"}, {"sit", "Sitting."}}); }
  test::SessionRig rig;
  // Declared after rig so it is built once the session exists and released before the session is
  // destroyed.
  std::lock_guard<std::mutex> hold;
  Session& session = rig.session;
  // Adds the "HUMAN" marker line so the stored turn keeps just the words; the reference tags the
  // reply so a later amend_last_reply can name it.
  Session::StateBlock turn(std::string_view context, std::string_view words, std::string_view reply,
                           std::string_view reference = "") {
    return SessionTestAccess::live_turn(session, context, "HUMAN\n" + std::string(words), reply, reference);
  }
};

// The first live turn places the whole state. The second changes only mood, so it sends just the
// changed line under updates_head, since energy=2 is unchanged.
TEST(SessionLive, StateIsPlacedOnceThenUpdated) {
  LiveRig live;
  Session& session = live.session;
  const std::string before = session.prompt_text();
  const Session::StateBlock first = live.turn("mood=calm\nenergy=2", "hi", "Hello!");
  EXPECT_EQ(first.state, "mood=calm\nenergy=2");
  EXPECT_EQ(first.updates, "");
  EXPECT_FALSE(first.shed);
  EXPECT_EQ(session.live_start_key(), "t2");
  // The span's start is measured in tokens of the "t2" entry, the end of the installed history.
  EXPECT_EQ(session.live_start_tokens(), session.cache().length("t2"));
  EXPECT_EQ(session.current_key(), "t3");
  EXPECT_EQ(session.turns().back(), (HistoryTurn{"hi", "Hello!"}));
  // The state text and the human's body are joined with no separator, then the model turn is
  // closed with the reply.
  EXPECT_EQ(session.prompt_text(),
            close_model_turn(session.frame_prompt(before, "mood=calm\nenergy=2HUMAN\nhi", false), "Hello!"));

  const std::string one = session.prompt_text();
  const Session::StateBlock second = live.turn("mood=happy\nenergy=2", "sit", "Sitting!");
  EXPECT_EQ(second.state, "");
  EXPECT_EQ(second.updates, updates_head + "mood=happy\n");
  EXPECT_EQ(second.reason, "");
  EXPECT_EQ(session.live_turn_count(), 2u);
  // The point of the live span: each prompt extends the previous one byte for byte.
  EXPECT_TRUE(session.prompt_text().starts_with(one));
  // The new turn's entry "t4" holds the full extended text, so the next turn can resume from it.
  EXPECT_TRUE(session.cache().has_text("t4", session.prompt_text()));
}

// Each case builds two live turns and then renders a state the span cannot take as an update: an
// asleep mood, a dropped line ("the rug"), or a span filled by a 1000-byte reply. The session then
// sheds: it returns the full state with the reason, ends the live span and rebuilds the words-only
// prompt under "t4w".
TEST(SessionLive, StateThatCannotBeAppendedShedsToWords) {
  struct Case {
    const char* name;
    std::size_t reply_length;
    const char* next;
    const char* reason;
  };
  const Case cases[] = {
      {"sleep changed", 10, "mood=asleep\nenergy=2", "sleep changed"},
      {"a fixed line went", 10, "mood=calm", "a change that cannot be appended"},
      {"the span is full", 1000, "mood=calm\nthe rug", "out of room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig live;
    Session& session = live.session;
    live.turn("mood=calm\nthe rug", "hi", "Hello!", "r1");
    // The reply length is the only thing that differs in the "out of room" case.
    live.turn("mood=calm\nthe rug", "sit", std::string(c.reply_length, 'x'), "r2");
    const Session::StateBlock block = session.render_state(c.next);
    EXPECT_TRUE(block.shed);
    EXPECT_EQ(block.reason, c.reason);
    EXPECT_EQ(block.state, c.next);
    EXPECT_EQ(block.updates, "");
    EXPECT_EQ(session.last_rendered_state(), c.next);
    EXPECT_EQ(session.live_turn_count(), 0u);
    EXPECT_EQ(session.current_key(), "t4w");
    // Words only: the same text an install of the history builds.
    EXPECT_EQ(session.prompt_text(), history_prompt(session.turns()));
    EXPECT_TRUE(session.cache().has_text("t4w", session.prompt_text()));
    // The model is left empty after the shed's prefill.
    EXPECT_EQ(live.rig.model.size(), 0);
  }
}

// After one live turn, the shed keeps the entry before it ("t2") only when the reply has a
// reference that an amend could use. After two live turns, it keeps the words-only text of the
// earlier turns as "t4wh". The "p" entry never survives, and the new current key is "t" plus the
// count plus "w".
TEST(SessionLive, ShedKeys) {
  struct Case {
    const char* name;
    int live_turns;
    const char* reference;
    std::size_t restores;   // one per prefill on a base
    const char* half_kept;  // the entry the words-only text was built on, kept for an amend
    const char* gone;
    const char* chat_key;
  };
  const Case cases[] = {
      {"one live turn, amend possible", 1, "r1", 1, "t2", "t3", "t2"},
      {"one live turn, nothing to amend", 1, "", 1, "", "t2", ""},
      {"two live turns", 2, "r2", 2, "t4wh", "t2", "t4wh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig live;
    Session& session = live.session;
    for (int i = 0; i < c.live_turns; ++i) live.turn("mood=calm", "hi", "Hello!", c.reference);
    // Number of the last live turn's key: two installed turns plus the live ones, so 3 or 4.
    const std::string n = std::to_string(2 + c.live_turns);
    const std::string last_prompt = session.last_chat_prompt();
    // Counts restores from here on only, so each one is a prefill done by the shed.
    live.rig.model.reset_counts();
    EXPECT_TRUE(session.shed_history());
    EXPECT_EQ(live.rig.model.restores(), c.restores);
    EXPECT_EQ(session.current_key(), "t" + n + "w");
    EXPECT_EQ(session.prompt_text(), history_prompt(session.turns()));
    EXPECT_EQ(session.cache().contains("t" + n + "wh"), c.live_turns > 1);
    // An empty name means no entry is expected to be kept.
    if (*c.half_kept) {
      EXPECT_TRUE(session.cache().contains(c.half_kept));
    }
    EXPECT_FALSE(session.cache().contains(c.gone));
    EXPECT_FALSE(session.cache().contains("t" + n + "p"));
    EXPECT_EQ(session.last_chat_key(), c.chat_key);
    // A kept chat key marks the next turn for reframing, and the reply reference is kept only with
    // it; the chat prompt is then the history without its last turn.
    EXPECT_EQ(session.reframe(), *c.chat_key != 0);
    EXPECT_EQ(session.last_reply_reference(), *c.chat_key ? c.reference : "");
    if (*c.chat_key) {
      EXPECT_EQ(session.last_chat_prompt(),
                history_prompt(std::vector<HistoryTurn>(session.turns().begin(), session.turns().end() - 1)));
    }
    EXPECT_FALSE(session.shed_history());  // nothing live any more
  }
}

// Without "t2", the start of the live span, the shed cannot build on it and reinstalls the whole
// history under plain "t4", leaving no chat key to amend.
TEST(SessionLive, ShedWithoutItsStartEntryReinstalls) {
  LiveRig live;
  Session& session = live.session;
  live.turn("mood=calm", "hi", "Hello!", "r1");
  live.turn("mood=calm", "sit", "Sitting!", "r2");
  SessionTestAccess::cache(session).erase("t2");
  EXPECT_TRUE(session.shed_history());
  EXPECT_EQ(session.current_key(), "t4");
  EXPECT_EQ(session.prompt_text(), history_prompt(session.turns()));
  EXPECT_TRUE(session.cache().has_text("t4", session.prompt_text()));
  EXPECT_EQ(session.live_turn_count(), 0u);
  EXPECT_EQ(session.last_chat_key(), "");
}

// The reply of the first cut test without its second ACT line, so a cut at 0.2 keeps only the
// token and "ACT:sit".
const std::string long_reply = "\xE2\x91\xA0one two three four five six seven eight nine ten eleven twelve\nACT:sit";

// A reference that is empty or not the last reply's refuses the amend and leaves it undone.
TEST(SessionLive, AmendCutsTheLastReplyOnce) {
  LiveRig live;
  Session& session = live.session;
  live.turn("mood=calm", "hi", long_reply, "r1");
  // The prompt up to the open model turn; the amend closes it again with the cut reply instead of
  // the whole one.
  const std::string chat_prompt = session.last_chat_prompt();
  EXPECT_FALSE(session.amend_last_reply("r0", 0.3));
  EXPECT_FALSE(session.amend_last_reply("", 0.3));
  EXPECT_FALSE(session.amended());

  EXPECT_TRUE(session.amend_last_reply("r1", 0.3));
  const std::string cut = cut_to_heard(long_reply, 0.3);
  EXPECT_EQ(session.turns().back().reply, cut);
  EXPECT_EQ(session.prompt_text(), close_model_turn(chat_prompt, cut));
  EXPECT_TRUE(session.cache().has_text("t3", session.prompt_text()));
  // The amend uses up the chat entry and the chat key, which is why a second amend is refused.
  EXPECT_FALSE(session.cache().contains("t3p"));
  EXPECT_EQ(session.last_chat_key(), "");
  EXPECT_TRUE(session.amended());

  const std::string amended = session.prompt_text();
  EXPECT_FALSE(session.amend_last_reply("r1", 0.5));
  EXPECT_EQ(session.prompt_text(), amended);
}

// At 0.9 the cut keeps the whole reply, so there is nothing to rewrite and the call returns false.
// It still uses up the chat entry and counts as the amend.
TEST(SessionLive, AmendThatChangesNothingEndsTheAmend) {
  LiveRig live;
  Session& session = live.session;
  live.turn("mood=calm", "hi", long_reply, "r1");
  const std::string prompt = session.prompt_text();
  EXPECT_FALSE(session.amend_last_reply("r1", 0.9));
  EXPECT_EQ(session.prompt_text(), prompt);
  EXPECT_EQ(session.last_chat_key(), "");
  EXPECT_FALSE(session.cache().contains("t3p"));
  EXPECT_TRUE(session.amended());
}

// After a shed, the last turn is reframed into the words-only prompt under "t3w" and the pending
// reframe is cleared; the "sys" entry stays.
TEST(SessionLive, AmendAfterAShedReframesTheLastTurn) {
  LiveRig live;
  Session& session = live.session;
  live.turn("mood=calm", "hi", long_reply, "r1");
  ASSERT_TRUE(session.shed_history());
  EXPECT_TRUE(session.amend_last_reply("r1", 0.5));
  EXPECT_EQ(session.turns().back().reply, cut_to_heard(long_reply, 0.5));
  EXPECT_EQ(session.current_key(), "t3w");
  EXPECT_EQ(session.prompt_text(), history_prompt(session.turns()));
  EXPECT_TRUE(session.cache().has_text("t3w", session.prompt_text()));
  EXPECT_FALSE(session.reframe());
  EXPECT_TRUE(session.cache().contains("sys"));
}

// With the chat entry "t3p" erased, the amend rebuilds the whole history under "t3" and the live
// span ends. At 0.2 the reply keeps no speech, only the token and its action line.
TEST(SessionLive, AmendWithoutTheChatEntryReinstalls) {
  LiveRig live;
  Session& session = live.session;
  live.turn("mood=calm", "hi", long_reply, "r1");
  SessionTestAccess::cache(session).erase("t3p");
  EXPECT_TRUE(session.amend_last_reply("r1", 0.2));
  EXPECT_EQ(session.turns().back().reply, "\xE2\x91\xA0\nACT:sit");
  EXPECT_EQ(session.current_key(), "t3");
  EXPECT_EQ(session.prompt_text(), history_prompt(session.turns()));
  EXPECT_EQ(session.live_turn_count(), 0u);
}

// A decode that fails during the amend leaves the history and the prompt as they were and the amend not
// done, so the same amend succeeds once the model works again.
TEST(SessionLive, FailedAmendChangesNothing) {
  // The three starting points reach the amend along its three paths: closing the chat entry,
  // reframing after a shed, or reinstalling.
  enum class Before { live_chat, shed, no_chat_entry };
  const struct {
    const char* name;
    Before before;
  } cases[] = {
      {"after a live chat", Before::live_chat},
      {"after a shed", Before::shed},
      {"without the chat entry", Before::no_chat_entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llama::FakeTextModel fake(8192);
    test::FailingTextModel model(fake);
    const std::unique_ptr<GemmaPolicy> policy = test::fixture_policy();
    // Built by hand on FailingTextModel so decode failures can be switched on. The arguments after
    // the system text follow the maintenance Rig's order: keep 24, slack 8, a budget of 10 GiB and
    // a hard limit of 12 GiB.
    Session session(model, nullptr, *policy, nullptr, test::fixture_tokenizer(), {test::fixture_eos},
                    "You are Pimlet, a small dog.", 24, 8, std::uint64_t{10} << 30, std::uint64_t{12} << 30);
    std::lock_guard<std::mutex> hold(session.lock());
    session.install_base(true, {{"hello", "Hi!"}, {"sit", "Sitting."}});
    SessionTestAccess::live_turn(session, "mood=calm", "HUMAN\nhi", long_reply, "r1");
    if (c.before == Before::shed) {
      ASSERT_TRUE(session.shed_history());
    }
    if (c.before == Before::no_chat_entry) SessionTestAccess::cache(session).erase("t3p");

    // Captures the history, prompt and key so each can be checked unchanged after the failure.
    const std::vector<HistoryTurn> turns = session.turns();
    const std::string prompt = session.prompt_text();
    const std::string key = session.current_key();
    model.fail_next(1000);
    // test::failure gives the thrown message, or an empty string when nothing throws.
    EXPECT_EQ(test::failure([&] { session.amend_last_reply("r1", 0.3); }), "device lost");
    EXPECT_EQ(session.turns(), turns);
    EXPECT_EQ(session.prompt_text(), prompt);
    EXPECT_EQ(session.current_key(), key);
    EXPECT_TRUE(session.cache().has_text(key, prompt));
    EXPECT_FALSE(session.amended());

    model.fail_next(0);
    model.clear();  // as the chat's clean-up does after any failure
    // The same arguments now succeed, which shows the failed try did not count as the amend.
    EXPECT_TRUE(session.amend_last_reply("r1", 0.3));
    EXPECT_EQ(session.turns().back().reply, cut_to_heard(long_reply, 0.3));
    EXPECT_TRUE(session.cache().has_text(session.current_key(), session.prompt_text()));
    EXPECT_NE(session.prompt_text(), prompt);
  }
}

}  // namespace
}  // namespace pimlet
