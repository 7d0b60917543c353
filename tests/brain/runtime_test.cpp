/*
 * Tests a runtime wrapper around a language model. They cover the configuration checks in its
 * constructor, the parsers for the first-token boost, drafter switch and device label, and the
 * scan of a model folder for its target, projector and tokenizer files. A "fake:" model path
 * drives the Runtime without real weights. That lets the tests watch lazy loading, retries after a
 * failed load, interrupt and cancel forwarding, unloads driven by memory checks that keep the
 * installed context, and game leases that outlive an unload. Tests on the real tiny model share
 * one suite-wide folder holding a generated tokenizer.json, and they skip when the cached files
 * are absent.
 */
#include "brain/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/runtime/model_scan.h"
#include "brain/runtime/vision.h"
#include "brain/sampling/gemma_tokenizer.h"
#include "tests/support/gemma_tokenizer_fixture.h"
#include "tests/support/gemma_vocab_json.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet {
// Lets gtest print a LeaseReply as its status followed by its quoted text when an EXPECT_EQ on
// replies fails, instead of dumping raw bytes.
void PrintTo(const LeaseReply& reply, std::ostream* out) { *out << reply.status << " \"" << reply.text << "\""; }
}  // namespace pimlet

namespace pimlet::llama {
namespace {

namespace fs = std::filesystem;

// A uniquely named directory under the system temp path. It is created on construction and
// removed, contents included, on destruction, so each case starts from an empty folder.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // Two random draws are concatenated so that concurrent test processes are unlikely to pick the
    // same folder name.
    path_ = fs::temp_directory_path() / ("pimlet-runtime-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // Removal errors are swallowed through the error_code overload because a destructor must not
    // throw.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Writes the text in binary mode, replacing any existing file, and returns the full path. The
  // temporary stream is flushed and closed at the end of the statement, so the file is complete
  // when touch returns.
  fs::path touch(const std::string& name, const std::string& text = "x") const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Puts the fixture tokenizer where the fake model's load looks for it; until this runs, every load
// in that folder fails.
void write_fixture_tokenizer(const fs::path& folder) {
  std::ofstream(folder / "tokenizer.json", std::ios::binary) << test::gemma_tokenizer_fixture().dump();
}

// The "fake:" prefix selects the fake model. Rows are ids 0 to 99, and the tones, bans and eos ids
// are taken from inside that range. The context of 4,096 is the capacity the lazy-load test
// expects.
Runtime::Config fake_config(const fs::path& folder) {
  Runtime::Config config;
  config.model_dir = "fake:" + folder.string();
  config.system_text = "You are Pimlet, a small dog.";
  for (std::int32_t id = 0; id < 100; ++id) config.rows.push_back(id);
  config.tones = {10, 11};
  config.bans = {12};
  config.eos = {1};
  config.context = 4096;
  return config;
}

// The tokenizer's own error for a file it cannot read.
std::string tokenizer_error(const fs::path& folder) {
  // Returns "loaded" if the file parses, so callers can assert that the folder really lacks a
  // usable tokenizer before comparing error texts.
  try {
    GemmaTokenizer::load((folder / "tokenizer.json").string());
  } catch (const std::exception& error) {
    return error.what();
  }
  return "loaded";
}

// Turns any std::exception into its message and success into "no failure", so table-driven cases
// compare outcomes as plain strings.
template <typename Action>
std::string failure_of(Action action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// Each case changes one field of a valid config and constructs a Runtime for a folder that does
// not exist. Since that folder is never read, every failure here comes from checks made in the
// constructor. The fallback case with empty rows shows that the fallback check runs before the
// others.
TEST(RuntimeConfig, ChecksEveryFieldBeforeAnythingLoads) {
  const std::string invalid = "Invalid Gemma runtime configuration";
  const struct {
    const char* name;
    void (*change)(Runtime::Config&);
    std::string result;
  } cases[] = {
      {"defaults with a model, rows and eos", [](Runtime::Config&) {}, "no failure"},
      {"fallback", [](Runtime::Config& c) { c.fallback = true; },
       "Gemma fallback decoder is not available on llama.cpp (Config.fallback must be false)"},
      {"fallback wins over other faults", [](Runtime::Config& c) { c.fallback = true, c.rows.clear(); },
       "Gemma fallback decoder is not available on llama.cpp (Config.fallback must be false)"},
      {"no model", [](Runtime::Config& c) { c.model_dir.clear(); }, invalid},
      {"no rows", [](Runtime::Config& c) { c.rows.clear(); }, invalid},
      {"no eos", [](Runtime::Config& c) { c.eos.clear(); }, invalid},
      {"context 0", [](Runtime::Config& c) { c.context = 0; }, invalid},
      {"context 262,144", [](Runtime::Config& c) { c.context = 262144; }, "no failure"},
      {"context 262,145", [](Runtime::Config& c) { c.context = 262145; }, invalid},
      {"keep 0", [](Runtime::Config& c) { c.keep_turns = 0; }, invalid},
      {"keep 1,024", [](Runtime::Config& c) { c.keep_turns = 1024; }, "no failure"},
      {"keep 1,025", [](Runtime::Config& c) { c.keep_turns = 1025; }, invalid},
      {"slack -1", [](Runtime::Config& c) { c.slack_turns = -1; }, invalid},
      {"slack 0", [](Runtime::Config& c) { c.slack_turns = 0; }, "no failure"},
      {"slack 1,025", [](Runtime::Config& c) { c.slack_turns = 1025; }, invalid},
      {"budget 0", [](Runtime::Config& c) { c.memory_budget = 0; }, invalid},
      {"largest budget", [](Runtime::Config& c) { c.memory_budget = 18446744071562067967ull; }, "no failure"},
      {"budget past the largest", [](Runtime::Config& c) { c.memory_budget = 18446744071562067968ull; }, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime::Config config = fake_config("/nonexistent");
    c.change(config);
    // The Runtime lives inside the lambda, so a passing case also runs its destructor.
    EXPECT_EQ(failure_of([&] { Runtime runtime(config); }), c.result);
  }
}

// An empty text gives the default of 0.15. Any other text must parse completely as a number, so
// trailing spaces, commas and letters all fail.
TEST(RuntimeConfig, FirstTokenBoostMustBeAWholeNumber) {
  EXPECT_DOUBLE_EQ(first_token_boost(""), 0.15);
  EXPECT_DOUBLE_EQ(first_token_boost("0.2"), 0.2);
  EXPECT_DOUBLE_EQ(first_token_boost("-1e-1"), -0.1);
  EXPECT_TRUE(std::isinf(first_token_boost("inf")));  // a number to the parser; the policy refuses it
  for (const char* text : {"0.2x", "x", " ", "0.2 ", "0,2"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure_of([&] { first_token_boost(text); }), "PIMLET_FIRST_TOKEN_BOOST must be a number");
  }
  // The view is four bytes long and ends in a NUL, so a parser that stopped at the C-string end
  // would wrongly accept "0.2".
  EXPECT_EQ(failure_of([] { first_token_boost(std::string_view("0.2\0", 4)); }),
            "PIMLET_FIRST_TOKEN_BOOST must be a number");
}

// Each case creates its files and scans either the folder or one named entry in it. On success the
// file names are compared; on failure the message must start with the expected text. A case that
// expects an error but scans successfully still fails, because no file name equals an error text.
TEST(ModelScan, FindsOneTargetTheLowestProjectorAndTheTokenizer) {
  // Unsets the tokenizer variable so the tokenizer can only come from the scanned folder.
  const test::ScopedEnv no_variable("PIMLET_GEMMA_TOKENIZER", std::nullopt);
  const std::string exactly_one = "Gemma model directory needs exactly one target GGUF (neither mmproj-* nor mtp-*): ";
  const struct {
    const char* name;
    std::vector<std::string> files;  // "dir/" makes a folder
    const char* named;               // model_dir inside the folder; empty: the folder itself
    std::string target;              // file name, or the start of the error
    std::string projector;
  } cases[] = {
      {"one target", {"gemma.gguf", "tokenizer.json"}, "", "gemma.gguf", ""},
      {"drafter files are not targets", {"gemma.gguf", "mtp-gemma.gguf", "tokenizer.json"}, "", "gemma.gguf", ""},
      {"two targets", {"a.gguf", "b.gguf", "tokenizer.json"}, "", exactly_one, ""},
      {"upper-case extension is not seen", {"a.GGUF", "tokenizer.json"}, "", exactly_one, ""},
      {"upper-case beside a target", {"a.GGUF", "b.gguf", "tokenizer.json"}, "", "b.gguf", ""},
      {"only a projector", {"mmproj-x.gguf", "tokenizer.json"}, "", exactly_one, ""},
      {"lowest projector wins",
       {"mmproj-b.gguf", "g.gguf", "mmproj-a.gguf", "tokenizer.json"},
       "",
       "g.gguf",
       "mmproj-a.gguf"},
      {"folders and other files are ignored", {"sub.gguf/", "notes.txt", "g.gguf", "tokenizer.json"}, "", "g.gguf", ""},
      {"a named file is the target whatever its folder holds",
       {"a.gguf", "b.gguf", "mmproj-v.gguf", "tokenizer.json"},
       "b.gguf",
       "b.gguf",
       "mmproj-v.gguf"},
      {"no tokenizer.json",
       {"g.gguf"},
       "",
       "Gemma tokenizer.json not found beside the GGUF; set PIMLET_GEMMA_TOKENIZER",
       ""},
      {"missing folder", {}, "absent", "Gemma model directory not found: ", ""},
      {"a file that is no GGUF", {"model.bin"}, "model.bin", "Gemma model directory not found: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& file : c.files) {
      // A trailing slash in a case's file list makes a directory, which lets the test check that a
      // folder named like a GGUF is not taken as a target.
      if (file.back() == '/') {
        fs::create_directory(dir.path() / file.substr(0, file.size() - 1));
      } else {
        dir.touch(file);
      }
    }
    // An empty name scans the folder itself; otherwise the named path inside it is scanned.
    const std::string model_dir = *c.named != '\0' ? (dir.path() / c.named).string() : dir.path().string();
    try {
      const ModelFiles files = scan_model_files(model_dir);
      EXPECT_EQ(files.target.filename().string(), c.target);
      EXPECT_EQ(files.projector.filename().string(), c.projector);
      // The tokenizer is always expected beside the files, even when model_dir names a single
      // file.
      EXPECT_EQ(files.tokenizer, (dir.path() / "tokenizer.json").string());
    } catch (const std::invalid_argument& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.substr(0, c.target.size()), c.target);
      // Expected texts ending in a space have the scanned path appended. For example, "missing
      // folder" must read "Gemma model directory not found: " followed by the absent path.
      if (c.target.back() == ' ') {
        EXPECT_EQ(message, c.target + model_dir);
      }
    }
  }
}

// The variable is used only while the folder has no tokenizer.json; once that file exists, it
// takes precedence.
TEST(ModelScan, TokenizerVariableStandsInForAMissingFile) {
  TempDir dir;
  dir.touch("g.gguf");
  const test::ScopedEnv variable("PIMLET_GEMMA_TOKENIZER", std::string("/elsewhere/tok.json"));
  EXPECT_EQ(scan_model_files(dir.path().string()).tokenizer, "/elsewhere/tok.json");
  dir.touch("tokenizer.json");
  EXPECT_EQ(scan_model_files(dir.path().string()).tokenizer, (dir.path() / "tokenizer.json").string());
}

// Before the first session() call, none of interrupt, cancel, with_loaded_session, idle or
// check_memory loads the model, and the callback is never invoked.
TEST(Runtime, FakeModelLoadsLazilyAndRetriesAFailedLoad) {
  TempDir dir;
  Runtime runtime(fake_config(dir.path()));
  EXPECT_FALSE(runtime.loaded());
  runtime.interrupt();  // nothing loaded: nothing to interrupt, nothing loads
  runtime.interrupt_background();
  runtime.cancel();
  int visits = 0;
  runtime.with_loaded_session([&](Session&) { ++visits; });
  EXPECT_EQ(visits, 0);
  runtime.idle([] { return false; });
  EXPECT_FALSE(runtime.check_memory().has_value());
  EXPECT_FALSE(runtime.loaded());

  // No tokenizer.json in the fake folder: the side task's tokenizer error, again on every request.
  const std::string missing = tokenizer_error(dir.path());
  ASSERT_NE(missing, "loaded");
  // Two attempts show that a failed load is not cached: each request tries again and fails with
  // the tokenizer's own message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure_of([&] { runtime.session(); }), missing);
    EXPECT_FALSE(runtime.loaded());
  }
  write_fixture_tokenizer(dir.path());
  Session& session = runtime.session();
  EXPECT_TRUE(runtime.loaded());
  // Later session() calls return the same Session object rather than loading again.
  EXPECT_EQ(&runtime.session(), &session);
  EXPECT_EQ(session.base_text(), "You are Pimlet, a small dog.");
  // With only the system text installed the key is "sys"; after three turns it becomes "t3".
  EXPECT_EQ(session.current_key(), "sys");
  EXPECT_EQ(session.model().capacity(), 4096);
  const std::uint64_t interrupts = session.foreground_interrupts();
  const std::uint64_t background = session.background_interrupts();
  // interrupt raises both counters by one, interrupt_background raises only the background
  // counter, and cancel sets the cancel flag and raises the foreground counter.
  runtime.interrupt();
  EXPECT_EQ(session.foreground_interrupts(), interrupts + 1);
  EXPECT_EQ(session.background_interrupts(), background + 1);
  runtime.interrupt_background();
  EXPECT_EQ(session.foreground_interrupts(), interrupts + 1);
  EXPECT_EQ(session.background_interrupts(), background + 2);
  EXPECT_FALSE(session.cancel_requested());
  runtime.cancel();
  EXPECT_TRUE(session.cancel_requested());
  EXPECT_EQ(session.foreground_interrupts(), interrupts + 2);
  // Adds 1 only when the callback receives the loaded session itself, so any other object would
  // push the count to 100 or more.
  runtime.with_loaded_session([&](Session& loaded) { visits += &loaded == &session ? 1 : 100; });
  EXPECT_EQ(visits, 1);

  // Without a projector, vision still reports a width of 3,840 and 16 fixed tokens for the fake
  // model.
  const Vision& vision = runtime.vision();
  EXPECT_FALSE(vision.has_projector());
  EXPECT_EQ(vision.width(), 3840);
  EXPECT_EQ(vision.fixed_tokens(), 16);
}

// The boost variable is read when the session loads, not at construction. Non-numbers fail in the
// parser, "inf" passes the parser but is rejected as a boost, and empty or unset values fall back
// to the default. A failed load leaves the runtime unloaded.
TEST(Runtime, BoostAndPolicyFailuresComeFromTheSideTask) {
  TempDir dir;
  write_fixture_tokenizer(dir.path());
  const struct {
    std::optional<std::string> boost;
    std::string result;
  } cases[] = {
      {std::string("0.2x"), "PIMLET_FIRST_TOKEN_BOOST must be a number"},
      {std::string("inf"), "Invalid Gemma first-token boost"},
      {std::string(""), "no failure"},
      {std::nullopt, "no failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boost.value_or("unset"));
    const test::ScopedEnv boost("PIMLET_FIRST_TOKEN_BOOST", c.boost);
    Runtime runtime(fake_config(dir.path()));
    EXPECT_EQ(failure_of([&] { runtime.session(); }), c.result);
    EXPECT_EQ(runtime.loaded(), c.result == "no failure");
  }
  // The policy's own checks run there too.
  Runtime::Config few_rows = fake_config(dir.path());
  // The constructor accepts this config because rows and eos are non-empty. Ten rows with a single
  // tone of 1 are only rejected when the session loads.
  few_rows.rows.resize(10);
  few_rows.tones = {1};
  few_rows.bans.clear();
  Runtime runtime(few_rows);
  EXPECT_EQ(failure_of([&] { runtime.session(); }), "Invalid Gemma policy metadata");
}

// Builds count turns of the form "user i" / "reply i", so the expected history can be rebuilt for
// comparison after a reload.
std::vector<HistoryTurn> turns(int count) {
  std::vector<HistoryTurn> out;
  for (int i = 0; i < count; ++i) out.push_back({"user " + std::to_string(i), "reply " + std::to_string(i)});
  return out;
}

// The fake cache of 4,096 tokens reports 16,384 bytes, so a limit of 16,383 unloads while 16,384
// does not. A limit of 0 uses the default, which does not unload here. After an unload the next
// check returns nothing, and reloading brings back the installed context.
TEST(Runtime, OverLimitUnloadKeepsTheContextForTheNextLoad) {
  TempDir dir;
  write_fixture_tokenizer(dir.path());
  const struct {
    const char* name;
    std::uint64_t limit;
    bool unloads;
  } cases[] = {
      // The fake model's cache of 4,096 tokens reports 16,384 bytes.
      {"model over the hard limit", 16383, true},
      {"model at the hard limit", 16384, false},
      {"default hard limit", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime::Config config = fake_config(dir.path());
    config.memory_limit = c.limit;
    Runtime runtime(config);
    runtime.session().install_context(GemmaContext{"jar text", turns(3), 20, 6, 0});
    const std::optional<Session::MemoryReport> report = runtime.check_memory();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->model_bytes, 16384u);
    EXPECT_EQ(report->over_limit, c.unloads);
    EXPECT_EQ(runtime.loaded(), !c.unloads);
    if (c.unloads) {
      EXPECT_FALSE(runtime.check_memory().has_value());
    }

    // The next request loads again (when needed) and finds the same conversation.
    Session& session = runtime.session();
    EXPECT_TRUE(runtime.loaded());
    EXPECT_EQ(session.base_text(), "jar text");
    EXPECT_EQ(session.turns(), turns(3));
    EXPECT_EQ(session.keep_turns(), 20);
    EXPECT_EQ(session.slack_turns(), 6);
    EXPECT_EQ(session.current_key(), "t3");
  }
}

// A limit of 1 makes every memory check unload. A failed load answers 500 with the tokenizer text,
// even for a heartbeat. A successful acquire installs the lease prompt in mode 2, heartbeat needs
// no model, and release reloads and restores the earlier jar context. A second release of the same
// lease gets 409.
TEST(Runtime, LeaseLoadsTheModelAndSurvivesAnUnload) {
  TempDir dir;
  Runtime::Config config = fake_config(dir.path());
  config.memory_limit = 1;  // every memory check unloads
  Runtime runtime(config);
  // The first lease operation loads; a failed load is a 500 with its text, and is tried again.
  const std::string missing = tokenizer_error(dir.path());
  EXPECT_EQ(runtime.acquire("g1", "office prompt", "tallyhall"), (LeaseReply{500, missing}));
  EXPECT_EQ(runtime.heartbeat("g1"), (LeaseReply{500, missing}));
  write_fixture_tokenizer(dir.path());
  runtime.session().install_context(GemmaContext{"jar text", turns(2), 24, 8, 0});
  EXPECT_EQ(runtime.acquire("g1", "office prompt", "tallyhall"), (LeaseReply{200, ""}));
  EXPECT_EQ(runtime.session().base_text(), "office prompt");
  EXPECT_EQ(runtime.session().context_mode(), 2);
  EXPECT_FALSE(runtime.session().cancel_requested());  // the install cleared the lease's cancel

  ASSERT_TRUE(runtime.check_memory().has_value());
  EXPECT_FALSE(runtime.loaded());
  EXPECT_EQ(runtime.heartbeat("g1"), (LeaseReply{200, ""}));  // no model needed
  EXPECT_FALSE(runtime.loaded());
  EXPECT_EQ(runtime.release("g1"), (LeaseReply{200, ""}));  // reloads, then gives the jar back
  Session& session = runtime.session();
  EXPECT_EQ(session.base_text(), "jar text");
  EXPECT_EQ(session.turns(), turns(2));
  EXPECT_EQ(session.context_mode(), 0);
  EXPECT_EQ(runtime.release("g1"), (LeaseReply{409, "game lease lost"}));
}

// --- the real model path, on the tiny Gemma of the set-up cache ------------------------------------

class RuntimeOnTinyGemma : public ::testing::Test {
 protected:
  // Builds the shared tokenizer.json once from the cached vocabulary. If either cached file is
  // missing, folder_ stays null and SetUp skips every test in the suite.
  static void SetUpTestSuite() {
    if (!fs::exists(test::tiny_gemma_target()) || test::gemma_vocab_gguf().empty()) return;
    folder_ = new TempDir();
    std::ofstream(folder_->path() / "tokenizer.json", std::ios::binary)
        << test::gemma_vocab_json(test::gemma_vocab_gguf());
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "tiny Gemma or the Gemma vocabulary is not in the set-up cache";
  }
  // Replaces the "fake:" path with the real one and shrinks the context to 512 tokens.
  Runtime::Config config(const fs::path& model_dir) const {
    Runtime::Config c = fake_config(model_dir);
    c.model_dir = model_dir.string();
    c.context = 512;
    return c;
  }
  // Owned by the suite: it is allocated in SetUpTestSuite and deleted in TearDownTestSuite.
  static TempDir* folder_;
};

TempDir* RuntimeOnTinyGemma::folder_ = nullptr;

// The folder links the target and an mtp- drafter; only tiny.gguf counts as the target. With the
// variable unset the drafter is loaded and logged, while "0" skips it. Vision fails because no
// mmproj file is present.
TEST_F(RuntimeOnTinyGemma, LoadsTheTargetBesideDrafterFilesAndFindsNoProjector) {
  TempDir models;
  fs::create_symlink(test::tiny_gemma_target(), models.path() / "tiny.gguf");
  fs::create_symlink(test::tiny_gemma_drafter(), models.path() / "mtp-tiny.gguf");
  fs::copy_file(folder_->path() / "tokenizer.json", models.path() / "tokenizer.json");
  const test::ScopedEnv no_boost("PIMLET_FIRST_TOKEN_BOOST", std::nullopt);
  Runtime::Config c = config(models.path());
  c.drafter_path = (models.path() / "mtp-tiny.gguf").string();
  const struct {
    std::optional<std::string> mtp;
    bool drafter;
  } cases[] = {{std::nullopt, true}, {std::string("0"), false}};
  for (const auto& m : cases) {
    SCOPED_TRACE(m.mtp.value_or("unset"));
    const test::ScopedEnv mtp("PIMLET_BRAIN_MTP", m.mtp);
    Runtime runtime(c);
    // Standard error is captured around the load so that the logged loader lines can be checked.
    testing::internal::CaptureStderr();
    Session& session = runtime.session();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[llama] tokenizer+policy "), std::string::npos) << log;
    EXPECT_EQ(log.find("[llama] mtp drafter ") != std::string::npos, m.drafter) << log;
    EXPECT_EQ(session.model().capacity(), 512);
    EXPECT_EQ(failure_of([&] { runtime.vision(); }),
              "Gemma vision projector (mmproj-*.gguf) not found beside the model");
  }
}

// model_dir names the GGUF file, and the tokenizer comes from the variable because the folder has
// none. A broken projector fails with the same message on each call, so the failure is not cached.
// vision() still leaves the model loaded.
TEST_F(RuntimeOnTinyGemma, BrokenProjectorFailsAndIsTriedAgain) {
  TempDir models;
  fs::create_symlink(test::tiny_gemma_target(), models.path() / "tiny.gguf");
  const fs::path projector = models.touch("mmproj-broken.gguf", "not a gguf");
  const test::ScopedEnv variable("PIMLET_GEMMA_TOKENIZER", (folder_->path() / "tokenizer.json").string());
  Runtime runtime(config(models.path() / "tiny.gguf"));
  testing::internal::CaptureStderr();
  const std::string expected = "Gemma vision projector failed to load: " + projector.string();
  EXPECT_EQ(failure_of([&] { runtime.vision(); }), expected);
  EXPECT_EQ(failure_of([&] { runtime.vision(); }), expected);
  // The captured log is discarded; capturing only keeps loader output out of the test report.
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(runtime.loaded());
}

// Only the exact text "0" turns the drafter off; "00", "false", an empty value and an unset
// variable all leave it on.
TEST(MtpEnabled, OnlyZeroTurnsTheDrafterOff) {
  const struct {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {{std::nullopt, true},
               {std::string(""), true},
               {std::string("false"), true},
               {std::string("00"), true},
               {std::string("0"), false}};
  for (const auto& c : cases) {
    const test::ScopedEnv mtp("PIMLET_BRAIN_MTP", c.value);
    EXPECT_EQ(mtp_enabled(), c.enabled) << c.value.value_or("unset");
  }
}

// An explicit device name appears in the label. Unset, "auto" and empty values all map to cpu
// here.
TEST(BrainDeviceLabel, NamesTheChosenDevice) {
  {
    const test::ScopedEnv device("PIMLET_BRAIN_DEVICE", std::string("Vulkan1"));
    EXPECT_EQ(brain_device_label(), "llama.cpp b11039 (Vulkan1)");
  }
  // This build has CPU back-ends only.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("auto"), std::optional<std::string>("")}) {
    const test::ScopedEnv device("PIMLET_BRAIN_DEVICE", value);
    EXPECT_EQ(brain_device_label(), "llama.cpp b11039 (cpu)");
  }
}

}  // namespace
}  // namespace pimlet::llama
