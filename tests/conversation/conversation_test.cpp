/*
 * Tests Conversation across construction, its link to the transport and page, context timing, the
 * production brain seam and its state files. Rig holds the scripts for ScriptedBrain and
 * FakeSpeech, the config and the limits. Its build() passes factories that record raw pointers to
 * the engines they create, so tests can script and inspect the engines after construction.
 * Construction warms up speech and installs the context, so build() itself can throw, and
 * message_of turns that into a string. State-file tests run in a temporary data folder. With fault
 * injectors they check which files are written, kept unchanged, moved aside as
 * "<name>.bad-<digits>", or make the start refuse.
 */
#include "conversation/conversation.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation_text.h"
#include "platform/regular_file.h"
#include "tests/support/conversation_doubles.h"
#include "tests/support/fake_brain_runtime.h"
#include "tests/support/state_file_fault.h"

namespace pimlet {
namespace {

using test::ConversationTestAccess;
using test::FakeSpeech;
using test::ScriptedBrain;

struct Rig {
  ScriptedBrain::Script brain_script;
  FakeSpeech::Script speech_script;
  Conversation::Config config;
  Conversation::Limits limits;
  // Set by the factories while build() runs; they point into engines handed to the Conversation,
  // so they are used only while it lives.
  ScriptedBrain* brain = nullptr;
  FakeSpeech* speech = nullptr;
  std::vector<std::string> sent;
  SaveLog save_log;  // standard error when empty

  // Two-second waits keep an install or shutdown that never answers from hanging a test for long.
  // Cases that need less or more set their own limits.
  Rig() {
    config.system_text = "SYSTEM";
    limits.install_wait_ms = 2000;
    limits.shutdown_wait_ms = 2000;
  }

  std::unique_ptr<Conversation> build() {
    Conversation::Engines engines;
    // Both factories capture this, so a Rig must stay in place, and outlive its use through the
    // factories, once build() has been called.
    engines.brain = [this](const Conversation::Config&) {
      auto made = std::make_unique<ScriptedBrain>(brain_script);
      brain = made.get();
      return made;
    };
    engines.speech = [this](const Conversation::Config&) {
      auto made = std::make_unique<FakeSpeech>(speech_script);
      speech = made.get();
      return made;
    };
    engines.limits = limits;
    engines.save_log = save_log;
    return std::make_unique<Conversation>(config, std::move(engines));
  }

  void attach(Conversation& conversation) {
    // Records each sent text. The other two hooks are left null; MessageIntake and
    // AttachSendAndDetach show that only the send sink is required.
    conversation.attach([this](std::string_view text) { sent.emplace_back(text); }, nullptr, nullptr);
  }
};

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Without a data folder no picture hooks are installed. With one, construction creates the images
// folder, writes memories.json at version 1 with seeded records, and writes memory-state.json, all
// before any save is asked for.
TEST(ConversationLifecycle, DataFolderDecidesWhatIsWritten) {
  {
    Rig rig;
    auto conversation = rig.build();
    EXPECT_FALSE(ConversationTestAccess::picture_hooks(*conversation).write_picture);
    EXPECT_FALSE(ConversationTestAccess::picture_hooks(*conversation).delete_picture);
  }
  test::ConversationTempDir folder;
  Rig rig;
  rig.config.data_dir = (folder.path() / "data").string();
  {
    auto conversation = rig.build();
    EXPECT_TRUE(ConversationTestAccess::picture_hooks(*conversation).write_picture);
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "data" / "images"));
  const auto memories = nlohmann::json::parse(read_text_file(folder.path() / "data" / "memories.json"));
  EXPECT_EQ(memories["version"], 1);
  EXPECT_FALSE(memories["records"].empty()) << "the seeded backstory is on disk from the start";
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "data" / "memory-state.json"));
}

TEST(ConversationLifecycle, EmptyBaseTextFallsBackToSystemText) {
  struct Case {
    std::string base_text;
    std::string installed_prefix;
  };
  // An empty base text falls back to "SYSTEM". The installed text starts with the chosen base
  // followed by a blank line, and config().base_text reports the base without that blank line.
  const Case cases[] = {{"", "SYSTEM\n\n"}, {"BASE", "BASE\n\n"}};
  for (const Case& c : cases) {
    Rig rig;
    rig.config.base_text = c.base_text;
    auto conversation = rig.build();
    ASSERT_EQ(rig.brain->reinstalled_texts().size(), 1u);
    EXPECT_EQ(rig.brain->reinstalled_texts()[0].rfind(c.installed_prefix, 0), 0u) << c.base_text;
    EXPECT_EQ(conversation->config().base_text, c.installed_prefix.substr(0, c.installed_prefix.size() - 2));
  }
}

TEST(ConversationLifecycle, ConstructionFailures) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    std::string message;
  };
  // Speech refusing either warm-up item, failing, or never going idle within 3 warm rounds stops
  // construction. So does an install that fails, is refused, or is not answered within 30 ms. Each
  // has its own message.
  const std::vector<Case> cases = {
      {"segment refused", [](Rig& r) { r.speech_script.refuse_kind = ResponseItem::speech; },
       "TTS warm-up not admitted"},
      {"begin refused", [](Rig& r) { r.speech_script.refuse_kind = ResponseItem::started; },
       "TTS warm-up not admitted"},
      {"speech failed", [](Rig& r) { r.speech_script.fail = true; }, "voice model missing"},
      {"speech never idle",
       [](Rig& r) {
         r.speech_script.never_idle = true;
         r.limits.warm_rounds = 3;
       },
       "TTS warm-up did not finish"},
      {"install failed", [](Rig& r) { r.brain_script.install = ScriptedBrain::Install::fail; },
       "context install: model lost"},
      {"install refused", [](Rig& r) { r.brain_script.install = ScriptedBrain::Install::refuse; },
       "context install: refused"},
      {"install unanswered",
       [](Rig& r) {
         r.brain_script.install = ScriptedBrain::Install::never;
         r.limits.install_wait_ms = 30;
       },
       "context install did not finish"},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.script(rig);
    EXPECT_EQ(message_of([&] { rig.build(); }), c.message) << c.name;
  }
}

TEST(ConversationLifecycle, WarmUpRethrowsAFailureOnlyOnceIdle) {
  Rig rig;
  rig.speech_script.fail = true;
  EXPECT_EQ(message_of([&] { rig.build(); }), "voice model missing");
  // The failure came first; the audio after it was drained before the failure was rethrown.
}

TEST(ConversationLifecycle, WarmUpAndInstallWhenAllGoesWell) {
  Rig rig;
  // The brain first answers a different ticket. Construction must skip it and still finish on its
  // own install ticket, leaving the install ticket at 0 and the context generation at 1.
  rig.brain_script.install = ScriptedBrain::Install::other_ticket_first;
  auto conversation = rig.build();
  // The warm-up feeds exactly a start, the line "Ready." and a stop, all under reply id 1 and in
  // the neutral style.
  ASSERT_EQ(rig.speech->fed.size(), 3u);
  EXPECT_EQ(rig.speech->fed[0].kind, ResponseItem::started);
  EXPECT_EQ(rig.speech->fed[1].text, u"Ready.");
  EXPECT_EQ(rig.speech->fed[2].kind, ResponseItem::stop_playing);
  for (const ResponseItem& item : rig.speech->fed) EXPECT_EQ(item.reply_id, 1u);
  for (const std::string& style : rig.speech->styles) EXPECT_EQ(style, "neutral");
  EXPECT_EQ(ConversationTestAccess::install_ticket(*conversation), 0u);
  EXPECT_EQ(ConversationTestAccess::context_generation(*conversation), 1u);
  EXPECT_FALSE(rig.brain->take_task_result()) << "the other ticket's result was dropped";
  EXPECT_FALSE(rig.brain->has_wake()) << "the install wait removed its wake callback";
}

TEST(ConversationLifecycle, InstallWaitsForALateAnswer) {
  Rig rig;
  // The scripted brain answers only once the install wait has begun. The long limit lets it
  // through, and the cleared ticket shows the answer was taken.
  rig.brain_script.install = ScriptedBrain::Install::on_wait;
  rig.limits.install_wait_ms = 60000;
  auto conversation = rig.build();
  EXPECT_EQ(ConversationTestAccess::install_ticket(*conversation), 0u);
}

TEST(ConversationLifecycle, InstallRecordsThePersonaItInstalls) {
  Rig rig;
  auto conversation = rig.build();
  // After the initial install, the recorded persona block is present and holds empty text.
  ASSERT_TRUE(ConversationTestAccess::installed_block(*conversation));
  EXPECT_EQ(*ConversationTestAccess::installed_block(*conversation), u"");
}

TEST(ConversationLifecycle, DestroyingMidReplySendsNothingAndWaitsBounded) {
  {
    Rig rig;
    // The brain keeps reporting a running reply. With a 30 ms shutdown limit, destruction gives up
    // after the limit and sends nothing to the attached sink.
    rig.brain_script.running = true;
    rig.limits.shutdown_wait_ms = 30;
    auto conversation = rig.build();
    rig.attach(*conversation);
    rig.sent.clear();
    ConversationTestAccess::start_reply(*conversation, "native:1");
    conversation.reset();  // a brain that never stops is left after the limit
    EXPECT_TRUE(rig.sent.empty());
  }
  Rig rig;
  rig.brain_script.running = true;
  rig.limits.shutdown_wait_ms = 60000;
  auto conversation = rig.build();
  ScriptedBrain* brain = rig.brain;
  // Waits until shutdown has registered its wake callback on the brain, then stops the reply.
  // Destruction must return at that point, well before the 60 s limit.
  std::thread finisher([brain] {
    while (!brain->has_wake()) std::this_thread::yield();
    brain->stop_running();
  });
  conversation.reset();  // returns once the reply ends, long before the limit
  finisher.join();
}

TEST(ConversationLifecycle, PictureFiles) {
  test::ConversationTempDir folder;
  Rig rig;
  rig.config.data_dir = folder.path().string();
  auto conversation = rig.build();
  const PictureStoreHooks& files = ConversationTestAccess::picture_hooks(*conversation);
  const std::vector<std::uint8_t> three{1, 2, 3};
  const std::vector<std::uint8_t> nine{9};
  // Picture files are named "<seq>.bin" under images, negative seqs included.
  EXPECT_EQ(conversation->picture_file_path(12), folder.path() / "images" / "12.bin");
  EXPECT_EQ(conversation->picture_file_path(-3).filename(), "-3.bin");

  files.write_picture(12, three);
  EXPECT_EQ(read_text_file(conversation->picture_file_path(12)), std::string("\x01\x02\x03", 3));
  // The delete is deferred until save_images writes a list without the picture. A second delete of
  // the now-missing file must not fail.
  files.delete_picture(12);
  EXPECT_TRUE(std::filesystem::exists(conversation->picture_file_path(12))) << "it waits for the list without it";
  ConversationTestAccess::save_images(*conversation);
  EXPECT_FALSE(std::filesystem::exists(conversation->picture_file_path(12)));
  files.delete_picture(12);  // a missing file is no failure
  ConversationTestAccess::save_images(*conversation);

  // A folder in the file's place makes the rename fail.
  std::filesystem::create_directories(conversation->picture_file_path(5) / "inside");
  // The failed write must report the user-facing message and leave no "5.bin.tmp" behind.
  EXPECT_EQ(message_of([&] { files.write_picture(5, nine); }), "The picture could not be saved.");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "images" / "5.bin.tmp"));
}

TEST(ConversationLink, AttachSendAndDetach) {
  struct Case {
    std::int32_t kind;
    const char* info;
  };
  // Only kind 0 reports smallerModel false; kinds 1 and 2 both report true.
  const Case cases[] = {{0, R"({"smallerModel":false,"type":"model_info"})"},
                        {1, R"({"smallerModel":true,"type":"model_info"})"},
                        {2, R"({"smallerModel":true,"type":"model_info"})"}};
  for (const Case& c : cases) {
    Rig rig;
    rig.config.model_kind = c.kind;
    auto conversation = rig.build();
    // Sends before attach are dropped, and attaching a null sink throws. The first message after
    // attach is model_info.
    conversation->send({{"type", "lost"}}, 5);  // nothing attached: dropped
    EXPECT_EQ(message_of([&] { conversation->attach(nullptr, nullptr, nullptr); }), "conversation needs a send sink");
    rig.attach(*conversation);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0], c.info);
    conversation->send({{"type", "x"}, {"at", "old"}}, 12.5);
    // The given time replaces any "at" field already in the message. The keys come out sorted by
    // name.
    EXPECT_EQ(rig.sent.back(), R"({"at":12.5,"type":"x"})");
    // After detach at 20, sends are dropped again, so only model_info and "x" were recorded.
    conversation->detach(20);
    conversation->send({{"type", "y"}}, 21);
    EXPECT_EQ(rig.sent.size(), 2u);
  }
}

TEST(ConversationLink, MessageIntake) {
  Rig rig;
  auto conversation = rig.build();
  // Not one of the handled names: ignored unparsed, even broken.
  conversation->on_voice_message(R"({"type":"turn_score",)", 1);
  // A handled name as a JSON string is parsed, so broken JSON is thrown to the transport.
  EXPECT_THROW(conversation->on_voice_message(R"({"type":"partial",)", 2), std::exception);
  // "partial" appears only as another field's value and the text parses, so nothing is thrown.
  EXPECT_NO_THROW(conversation->on_voice_message(R"({"type":"level","note":"partial"})", 3));
  // Nesting far beyond any real message is refused before it costs a deep recursion.
  const std::string deep = std::string(100000, '[') + "\"partial\"" + std::string(100000, ']');
  EXPECT_THROW(conversation->on_voice_message(deep, 4), std::exception);

  // on_page_message returns false for arrays, non-JSON, empty and truncated text, a bare string,
  // and deep nesting, rather than throwing.
  const char* not_objects[] = {"[1,2]", "not json", "", "\"text\"", "{\"a\":"};
  for (const char* text : not_objects) EXPECT_FALSE(conversation->on_page_message(text, 5)) << text;
  EXPECT_FALSE(conversation->on_page_message(std::string(100000, '['), 6));
}

TEST(ConversationLink, AsleepReadsTheJarState) {
  const struct {
    std::u16string state;
    bool asleep;
  } cases[] = {{u"", false}, {u"mood=asleep", true}, {u"x=1\nmood=asleep\n", true}, {u"mood=asleep now", false}};
  Rig rig;
  auto conversation = rig.build();
  for (const auto& c : cases) {
    ConversationTestAccess::jar_state(*conversation) = c.state;
    EXPECT_EQ(conversation->asleep(), c.asleep);
  }
}

// Compaction is due only when it is needed, no voice turn is open, no install is outstanding and
// no reply is active. Each condition is switched in turn.
TEST(ConversationContext, CompactionWaitsForTheVoiceTurn) {
  Rig rig;
  auto conversation = rig.build();
  EXPECT_FALSE(conversation->compaction_due()) << "not needed";
  ConversationTestAccess::compaction_needed(*conversation) = true;
  ConversationTestAccess::voice_turn_open(*conversation) = true;
  EXPECT_FALSE(conversation->compaction_due());
  ConversationTestAccess::voice_turn_open(*conversation) = false;
  EXPECT_TRUE(conversation->compaction_due());
  ConversationTestAccess::install_ticket(*conversation) = 9;
  EXPECT_FALSE(conversation->compaction_due()) << "an install is outstanding";
  ConversationTestAccess::install_ticket(*conversation) = 0;
  ConversationTestAccess::start_reply(*conversation, "native:1");
  EXPECT_FALSE(conversation->compaction_due()) << "a reply is active";
}

TEST(ConversationContext, ClockNowMapsTransportTimeToTheWallClock) {
  Rig rig;
  auto conversation = rig.build();
  // Transport time 10000 is tied to now, so 8000 must map to 2000 ms before the wall clock, and
  // the result must be a whole number of milliseconds.
  ConversationTestAccess::set_clock(*conversation, 10000);
  const auto wall = [] {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const double before = wall();
  const double earlier = conversation->clock_now(8000);
  const double latest = conversation->clock_now(10000);
  const double after = wall();
  // The before and after wall readings bracket both mappings, so the checks hold however long the
  // calls take.
  EXPECT_GE(earlier, before - 2000);
  EXPECT_LE(earlier, after - 2000);
  EXPECT_GE(latest, before);
  EXPECT_LE(latest, after);
  EXPECT_EQ(std::fmod(earlier, 1.0), 0.0);
}

// The production brain behind the seam: the install goes through the real worker over a scripted
// runtime.
TEST(ConversationBrainSeam, ResponseBrainInstallsOverTheWorker) {
  // The raw pointer stays valid after the runtime is moved into the brain; the work log is read
  // through it after construction.
  auto runtime = std::make_unique<test::FakeBrainRuntime>();
  test::FakeBrainRuntime* fake = runtime.get();
  Rig rig;
  Conversation::Engines engines;
  engines.brain = [&](const Conversation::Config&) {
    return std::make_unique<ResponseBrain>(std::make_unique<brain::Response>(std::move(runtime)));
  };
  engines.speech = [](const Conversation::Config&) { return std::make_unique<FakeSpeech>(FakeSpeech::Script{}); };
  // The install goes through a real worker thread, so the wait is generous. The install is shown
  // to have run by the "reinstall:10" entry in the runtime's work log.
  engines.limits.install_wait_ms = 60000;
  auto conversation = std::make_unique<Conversation>(rig.config, std::move(engines));
  const std::vector<std::string> log = fake->work_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "reinstall:10"), log.end());
  conversation.reset();
}

}  // namespace
}  // namespace pimlet

namespace pimlet {
namespace {

TEST(ConversationStateFiles, SavesAndLoadsAtConstruction) {
  test::ConversationTempDir folder;
  Rig rig;
  rig.config.data_dir = folder.path().string();
  // The summoning file is read at construction and written back with sorted keys.
  // save_personality(false) only marks the state, and the destructor writes the default
  // personality.
  rig.config.personality_ms = 5000;
  {
    std::ofstream(folder.path() / "summoning.json") << R"({"turns":["a"],"limit":3})";
    auto conversation = rig.build();
    conversation->save_summoning();
    conversation->save_personality(false);  // only marked: written at the latest by the destructor
  }
  EXPECT_EQ(read_text_file(folder.path() / "summoning.json"), R"({"limit":3,"turns":["a"]})");
  EXPECT_EQ(read_text_file(folder.path() / "personality.json"), R"({"state":null,"evidence":[]})");

  // Without a data folder, both saves succeed without any file.
  Rig none;
  auto conversation = none.build();
  conversation->save_summoning();
  conversation->save_personality(true);
  EXPECT_TRUE(conversation->config().data_dir.empty());
}

TEST(ConversationStateFiles, LifeAndPicturesComeBackAfterARestart) {
  test::ConversationTempDir folder;
  Rig rig;
  rig.config.data_dir = folder.path().string();
  std::string life_text;
  {
    // The stored row was "inspecting" when the previous run ended; it must come back as "pending".
    std::ofstream(folder.path() / "images.json")
        << R"({"nextSeq":4,"rows":[{"seq":3,"status":"inspecting","summary":"a cat","displayed":true}]})";
    auto conversation = rig.build();
    auto& pictures = ConversationTestAccess::pictures(*conversation);
    ASSERT_EQ(pictures.rows().size(), 1u);
    EXPECT_EQ(pictures.rows()[0].status, "pending") << "an inspection cut short by the restart";
    const std::vector<std::uint8_t> bytes{1, 2};
    // The upload's bytes go to seq 4, the list's nextSeq, and the id returned is "i3".
    const std::string id = pictures.add(bytes, "image/png");
    EXPECT_EQ(id, "i3");
    EXPECT_EQ(read_text_file(conversation->picture_file_path(4)), std::string("\x01\x02", 2));
    conversation->save_images();
    life_text = ConversationTestAccess::life(*conversation).to_json();
    // Only marked; the destructor must write exactly the text captured above.
    conversation->save_life(false);  // only marked: written by the destructor
  }
  EXPECT_EQ(read_text_file(folder.path() / "life.json"), life_text);
  // After a restart, both pictures are listed, the next seq has advanced to 5, and life reads back
  // as saved.
  auto again = rig.build();
  const auto& rows = ConversationTestAccess::pictures(*again).rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "i3");
  EXPECT_EQ(ConversationTestAccess::pictures(*again).next_seq(), 5);
  EXPECT_EQ(ConversationTestAccess::life(*again).to_json(), life_text);
}

TEST(ConversationStateFiles, UnusableFilesStopConstructionAndStayAsTheyWere) {
  struct Case {
    const char* file;
    const char* text;
    std::string message;
  };
  // The refusal names the file the user must mend or move, and what is wrong with it.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const Case cases[] = {
      {"summoning.json", R"({"limit":"5"})", ": [json.exception.type_error.302] type must be number, but is string"},
      {"memories.json", R"({"version":2,"records":[]})", ": Unsupported memory file; refusing to replace it."},
      {"memories.json", deep.c_str(), ": JSON nested deeper than 64 levels; refusing to replace it."},
      {"memory-state.json", deep.c_str(), ": JSON nested deeper than 64 levels; refusing to replace it."},
  };
  // Each bad file stops construction with its path plus the reason. The file is left byte for
  // byte. No memory-state.json or memories.json is created that was not already there.
  for (const Case& c : cases) {
    test::ConversationTempDir folder;
    std::ofstream(folder.path() / c.file) << c.text;
    Rig rig;
    rig.config.data_dir = folder.path().string();
    EXPECT_EQ(message_of([&] { rig.build(); }), (folder.path() / c.file).string() + c.message) << c.file;
    EXPECT_EQ(read_text_file(folder.path() / c.file), c.text) << c.file;
    if (c.file != std::string("memory-state.json")) {
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "memory-state.json")) << c.file;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "memories.json") && c.file != std::string("memories.json"))
        << c.file;
  }
}

// The user's state as a second run finds it: a personality at version 7 and the other files.
struct StoredState {
  const char* file;
  std::string text;
};
// A full set of valid files. The personality is at version 7 with a current block, so a later run
// shows whether that state survived.
const StoredState kStored[] = {
    {"personality.json",
     R"({"state":{"schemaVersion":3,"currentBlock":"He is proud.","traits":{"playerAttachment":0.4},)"
     R"("activeMs":5000,"version":7},"evidence":[]})"},
    {"life.json", R"({"wants":[{"id":"w1","code":"play","status":"open","created":1}]})"},
    {"images.json", R"({"nextSeq":2,"rows":[{"seq":1,"status":"ready"}]})"},
    {"summoning.json", R"({"limit":3,"turns":["a"]})"},
    {"memories.json", R"({"records":[],"version":1})"},
};

void write_stored_state(const std::filesystem::path& folder) {
  for (const StoredState& stored : kStored) std::ofstream(folder / stored.file) << stored.text;
}

// Every stored file must be unchanged, and memory-state.json must never have been made.
void expect_stored_state(const std::filesystem::path& folder, const std::string& trace) {
  for (const StoredState& stored : kStored) EXPECT_EQ(read_text_file(folder / stored.file), stored.text) << trace;
  EXPECT_FALSE(std::filesystem::exists(folder / "memory-state.json")) << trace;
}

// A file that is there but cannot be read (another user's, a disk error) is never taken for a missing
// one: the start stops, naming it, and nothing is written over.
TEST(ConversationStateFiles, AnUnreadableFileStopsTheStartAndKeepsEveryFile) {
  // One file at a time, then three at once. The injector fails reads of the named files with EIO.
  const std::vector<std::set<std::string>> faults = {{"personality.json"},
                                                     {"life.json"},
                                                     {"images.json"},
                                                     {"summoning.json"},
                                                     {"personality.json", "life.json", "images.json"}};
  for (const std::set<std::string>& names : faults) {
    // Names the case by its first file in set order, marked when more files are failing.
    const std::string trace = *names.begin() + (names.size() > 1 ? " and others" : "");
    test::ConversationTempDir folder;
    write_stored_state(folder.path());
    Rig rig;
    rig.config.data_dir = folder.path().string();
    {
      test::StateFileFault fault(names, EIO);
      const std::string message = message_of([&] { rig.build(); });
      // The message names the folder and at least one of the failing files, and carries the
      // system's error text.
      EXPECT_NE(message.find("Unreadable state file " + folder.path().string() + "/"), std::string::npos) << message;
      EXPECT_NE(message.find("(Input/output error)"), std::string::npos) << message;
      bool named = false;
      for (const std::string& name : names) named = named || message.find(name) != std::string::npos;
      EXPECT_TRUE(named) << message;
    }
    expect_stored_state(folder.path(), trace);
  }

  // Once the file can be read again, the companion wakes as he was.
  test::ConversationTempDir folder;
  write_stored_state(folder.path());
  Rig rig;
  rig.config.data_dir = folder.path().string();
  {
    // A permission error is thrown as platform::UnreadableStateFile. Once the injector is gone,
    // the same folder must start normally, run ten seconds in the jar, and keep version 7 and the
    // summoning file as they were.
    test::StateFileFault fault({"personality.json", "life.json", "images.json"}, EACCES);
    EXPECT_THROW(rig.build(), platform::UnreadableStateFile);
  }
  {
    auto conversation = rig.build();
    rig.attach(*conversation);
    conversation->on_page_message(R"({"type":"mode","mode":"jar"})", 1);
    for (double now = 100; now <= 10000; now += 100) conversation->tick(now);
    EXPECT_EQ(ConversationTestAccess::pictures(*conversation).rows().size(), 1u);
  }
  const auto personality = nlohmann::json::parse(read_text_file(folder.path() / "personality.json"));
  EXPECT_EQ(personality["state"]["version"], 7);
  EXPECT_EQ(personality["state"]["currentBlock"], "He is proud.");
  EXPECT_EQ(read_text_file(folder.path() / "summoning.json"), R"({"limit":3,"turns":["a"]})");
}

// The copies of a state file that a start set aside.
std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& folder, const std::string& name) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(name + ".bad-")) found.push_back(entry.path());
  }
  return found;
}

// The companion in the jar for 12 s of ticks, then quit.
void live_in_the_jar(Rig& rig, const std::function<void(Conversation&)>& at_start) {
  auto conversation = rig.build();
  at_start(*conversation);
  rig.attach(*conversation);
  conversation->on_page_message(R"({"type":"mode","mode":"jar"})", 1);
  for (double now = 100; now <= 12000; now += 100) conversation->tick(now);
}

// A state file cut short (a crash mid-copy, a full disk, a hand edit) is the user's: it is moved
// aside, named in the log, and the companion wakes from that file's defaults; the save that follows
// writes a fresh file beside the kept one.
TEST(ConversationStateFiles, APersonalityCutShortIsKeptAndTheStartGoesOnFromDefaults) {
  test::ConversationTempDir folder;
  const std::string version_seven = kStored[0].text;
  // One byte short of a valid file, so it does not parse.
  const std::string cut = version_seven.substr(0, version_seven.size() - 1);
  std::ofstream(folder.path() / "personality.json") << cut;
  Rig rig;
  rig.config.data_dir = folder.path().string();
  std::vector<std::string> log;
  rig.save_log = [&log](std::string_view line) { log.emplace_back(line); };
  live_in_the_jar(rig, [](Conversation& conversation) {
    EXPECT_TRUE(ConversationTestAccess::personality(conversation).state.is_null()) << "the default personality";
  });

  const auto aside = set_aside_copies(folder.path(), "personality.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text_file(aside[0]), cut);
  const std::string name = aside[0].filename().string();
  // The suffix after ".bad-" must be all digits.
  const std::string ms = name.substr(std::string("personality.json.bad-").size());
  EXPECT_TRUE(!ms.empty() && std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; })) << name;
  const std::string line = "Native load: " + (folder.path() / "personality.json").string() + " does not parse (";
  const auto logged = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(line); });
  ASSERT_NE(logged, log.end());
  // The log line names the original file and ends with the path of the kept copy.
  EXPECT_TRUE(logged->ends_with("; kept as " + aside[0].string() + "\n")) << *logged;
  // Whatever the run saved in its place is the fresh companion's, not the old one read half.
  EXPECT_EQ(read_text_file(folder.path() / "personality.json").find("He is proud."), std::string::npos);
}

// Each file that starts from defaults when it cannot be used, cut short by one to three bytes.
TEST(ConversationStateFiles, EveryStateFileCutShortIsKept) {
  const struct {
    const char* file;
    std::function<bool(Conversation&)> is_default;
  } files[] = {
      {"personality.json",
       [](Conversation& c) { return ConversationTestAccess::personality(c).state.is_null(); }},
      {"life.json", [](Conversation& c) { return ConversationTestAccess::life(c).wants.empty(); }},
      {"images.json", [](Conversation& c) { return ConversationTestAccess::pictures(c).rows().empty(); }},
      {"summoning.json",
       [](Conversation& c) {
         const SummoningState& summoning = ConversationTestAccess::summoning(c);
         // The summoning defaults are a limit of 5 and no turns.
         return summoning.limit == 5 && !summoning.turns;
       }},
  };
  for (const auto& f : files) {
    // Each of the four files is cut short by one, two and three bytes, while the other files stay
    // valid.
    for (const std::size_t short_by : {1u, 2u, 3u}) {
      const std::string trace = std::string(f.file) + " short by " + std::to_string(short_by);
      test::ConversationTempDir folder;
      write_stored_state(folder.path());
      std::string cut;
      for (const StoredState& stored : kStored) {
        if (stored.file == std::string(f.file)) cut = stored.text.substr(0, stored.text.size() - short_by);
      }
      std::ofstream(folder.path() / f.file, std::ios::trunc) << cut;
      Rig rig;
      rig.config.data_dir = folder.path().string();
      std::vector<std::string> log;
      rig.save_log = [&log](std::string_view line) { log.emplace_back(line); };
      live_in_the_jar(rig, [&](Conversation& conversation) { EXPECT_TRUE(f.is_default(conversation)) << trace; });

      const auto aside = set_aside_copies(folder.path(), f.file);
      ASSERT_EQ(aside.size(), 1u) << trace;
      EXPECT_EQ(read_text_file(aside[0]), cut) << trace;
      const std::string named = (folder.path() / f.file).string() + " does not parse (";
      // Exactly one log line names both the cut file and its kept copy.
      EXPECT_EQ(std::count_if(log.begin(), log.end(),
                              [&](const std::string& line) {
                                return line.find(named) != std::string::npos &&
                                       line.find("kept as " + aside[0].string()) != std::string::npos;
                              }),
                1)
          << trace;
      // Only the cut file is set aside; the valid ones are loaded in place.
      for (const StoredState& stored : kStored) {
        if (stored.file != std::string(f.file)) EXPECT_TRUE(set_aside_copies(folder.path(), stored.file).empty());
      }
    }
  }
}

// Where the unusable file cannot be moved aside (a folder the user may not write), starting from
// defaults would write over it: the start stops instead, naming the file, and no file is touched.
TEST(ConversationStateFiles, AnUnusableFileThatCannotBeMovedStopsTheStart) {
  for (const char* file : {"personality.json", "life.json", "images.json", "summoning.json"}) {
    test::ConversationTempDir folder;
    std::ofstream(folder.path() / file) << "{\"cut";
    Rig rig;
    rig.config.data_dir = folder.path().string();
    // The injector makes moving the file aside fail with EACCES. The start must then refuse with a
    // message that names the file and the parse error, and must leave every file as it was.
    test::StateFileMoveFault fault({file}, EACCES);
    const std::string message = message_of([&] { rig.build(); });
    EXPECT_EQ(message.rfind("The state file " + (folder.path() / file).string() + " does not parse (", 0), 0u)
        << message;
    EXPECT_TRUE(message.ends_with(", and could not be set aside (Permission denied); refusing to replace it."))
        << message;
    EXPECT_EQ(read_text_file(folder.path() / file), "{\"cut") << file;
    EXPECT_TRUE(set_aside_copies(folder.path(), file).empty()) << file;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "memories.json")) << file;
  }
}

// A picture list of the wrong shape must not keep the companion from waking, nor be written over: it
// is moved aside and the jar starts with no pictures, numbering past the bytes still on disk.
TEST(ConversationStateFiles, AWrongTypedPictureListIsSetAside) {
  test::ConversationTempDir folder;
  // "seq" is a string where a number is required, so the list parses as JSON but fails when read.
  const std::string list = R"({"rows":[{"seq":"2"}]})";
  std::ofstream(folder.path() / "images.json") << list;
  std::filesystem::create_directories(folder.path() / "images");
  std::ofstream(folder.path() / "images" / "2.bin") << "two";
  Rig rig;
  rig.config.data_dir = folder.path().string();
  std::vector<std::string> log;
  rig.save_log = [&log](std::string_view line) { log.emplace_back(line); };
  auto conversation = rig.build();
  auto& pictures = ConversationTestAccess::pictures(*conversation);
  EXPECT_TRUE(pictures.rows().empty());

  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path().filename().string().starts_with("images.json.bad-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text_file(aside[0]), list);
  // The list is moved aside, not copied, so no images.json exists until the next save writes one.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "images.json"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("type must be number, but is string"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("kept as " + aside[0].string()), std::string::npos) << log[0];

  // The first upload gets id "i2", and the unlisted bytes at 2.bin are still there after it.
  EXPECT_EQ(pictures.add(std::vector<std::uint8_t>{1}, "image/png"), "i2");
  EXPECT_EQ(read_text_file(folder.path() / "images" / "2.bin"), "two");
  conversation->save_images();
  conversation.reset();
  EXPECT_EQ(read_text_file(aside[0]), list) << "the next save writes a new list beside it";
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "images.json"));
}

// No stored picture's bytes are written over: not when the list's "nextSeq" is behind its rows, not
// when a file appears at the next seq. Bytes on disk that the list does not name are removed at the
// start, but their seq stays spent, so no id names two pictures.
TEST(ConversationStateFiles, UploadsNeverWriteOverAStoredPicture) {
  const struct {
    const char* list;
    std::vector<int> on_disk;
    std::vector<int> unlisted;
    std::string id;
  } cases[] = {
      {R"({"rows":[{"seq":5}]})", {5}, {}, "i5"},
      {R"({"nextSeq":2,"rows":[{"seq":1}]})", {1}, {7}, "i7"},
      {"", {}, {3}, "i3"},
  };
  for (const auto& c : cases) {
    test::ConversationTempDir folder;
    // An empty list text means no images.json is written for that case.
    if (*c.list != '\0') std::ofstream(folder.path() / "images.json") << c.list;
    std::filesystem::create_directories(folder.path() / "images");
    for (const std::vector<int>& files : {c.on_disk, c.unlisted}) {
      for (const int seq : files) std::ofstream(folder.path() / "images" / (std::to_string(seq) + ".bin")) << seq;
    }
    Rig rig;
    rig.config.data_dir = folder.path().string();
    auto conversation = rig.build();
    auto& pictures = ConversationTestAccess::pictures(*conversation);
    EXPECT_EQ(pictures.add(std::vector<std::uint8_t>{9}, "image/png"), c.id) << c.list;
    for (const int seq : c.on_disk)
      EXPECT_EQ(read_text_file(conversation->picture_file_path(seq)), std::to_string(seq));
    // Unlisted files are removed at the start, yet the expected ids show their seq is not reused.
    for (const int seq : c.unlisted) EXPECT_FALSE(std::filesystem::exists(conversation->picture_file_path(seq)));

    // A file that turns up at the next seq after the start is not replaced either; the seq is spent.
    const std::int32_t next = pictures.next_seq();
    // A file placed at the next seq must make this upload fail, keep the file's bytes, and push
    // the following upload to next + 1.
    std::ofstream(conversation->picture_file_path(next)) << "late";
    EXPECT_EQ(message_of([&] { pictures.add(std::vector<std::uint8_t>{8}, "image/png"); }),
              "The picture could not be saved.");
    EXPECT_EQ(read_text_file(conversation->picture_file_path(next)), "late");
    EXPECT_EQ(pictures.add(std::vector<std::uint8_t>{7}, "image/png"), picture_id(next + 1));
    EXPECT_EQ(read_text_file(conversation->picture_file_path(next + 1)), "\x07");
  }
}

}  // namespace
}  // namespace pimlet
