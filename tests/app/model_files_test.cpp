/*
 * Tests how the app finds its model files and what it says when they are missing, all under a
 * temporary root. Each test gets a fresh folder tree named by process id and test name, with
 * models, resources, data and bin folders set in HostContext. The tokenizer environment variable
 * is saved and cleared before each test and restored after it. Cases create empty files with
 * make(), call the finders (find_gemma_files, find_ear_files, choose_drafter, resource_file), and
 * check either the chosen paths or, through message_of, the exact error text. The last tests cover
 * loading the brain's libraries and ordering the ear's two decoders by an 8-bit self-test guarded
 * by a marker file.
 */
#include "app/model_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "ear/engine/mlx_a8_check.h"
#include "platform/process.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;

class ModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep separate runs and tests out of each other's folders;
    // remove_all clears leftovers from a run that stopped early.
    root_ = fs::temp_directory_path() / ("pimlet-models-" + std::to_string(platform::current_process_id()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    context_.models_dir = root_ / "models";
    context_.resources_dir = root_ / "resources";
    context_.data_dir = root_ / "data";
    context_.exe_dir = root_ / "bin";
    for (const auto& d : {context_.models_dir, context_.resources_dir, context_.data_dir, context_.exe_dir}) {
      fs::create_directories(d);
    }
    // Saved and unset so a value already in the environment cannot change tokenizer lookup;
    // TearDown sets it back if it was there.
    if (const char* old = std::getenv("PIMLET_GEMMA_TOKENIZER")) saved_tokenizer_ = old;
    unsetenv("PIMLET_GEMMA_TOKENIZER");
  }
  void TearDown() override {
    fs::remove_all(root_);
    if (saved_tokenizer_) setenv("PIMLET_GEMMA_TOKENIZER", saved_tokenizer_->c_str(), 1);
  }

  // Creates empty files (a trailing "/" makes a folder) under the root.
  void make(std::initializer_list<std::string> entries) {
    for (const std::string& entry : entries) {
      const fs::path path = root_ / entry;
      if (entry.back() == '/') {
        fs::create_directories(path);
      } else {
        fs::create_directories(path.parent_path());
        // Writing an empty string makes, or truncates to, a zero-byte file.
        std::ofstream(path) << "";
      }
    }
  }

  // Returns the runtime_error's text, or "(no error)" when the call returns normally; other
  // exception types are not caught and so fail the test.
  std::string message_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no error)";
  }

  fs::path root_;
  HostContext context_;
  std::optional<std::string> saved_tokenizer_;
};

// The exact order and spelling are pinned, including the combined "gemma|gguf" entry.
TEST_F(ModelFilesTest, RequiredEntries) {
  EXPECT_EQ(required_model_entries(),
            (std::vector<std::string>{"gemma|gguf", "asr", "smart-turn.onnx", "pocket/models", "pocket/voices"}));
}

// Table-driven: for each case the models folder is rebuilt from the listed files, the options are
// set, and find_gemma_files must return the model and drafter shown. The spec is always
// resources/spec.json. The tokenizer comes back empty because each chosen model folder holds its
// own tokenizer.json.
TEST_F(ModelFilesTest, GemmaModelFolderAndDrafter) {
  const fs::path m = root_ / "models";
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::map<std::string, std::string> options;
    fs::path model;
    fs::path drafter;
  } cases[] = {
      {"gemma wins over gguf",
       {"models/gemma/tokenizer.json", "models/gguf/gemma-4-12B-it-GGUF/"},
       {},
       m / "gemma",
       ""},
      {"the qat folder comes first",
       {"models/gguf/gemma-4-12B-it-GGUF/tokenizer.json", "models/gguf/gemma-4-12B-it-qat-q4_0-gguf/tokenizer.json"},
       {},
       m / "gguf" / "gemma-4-12B-it-qat-q4_0-gguf",
       ""},
      {"no drafter without the option",
       {"models/gemma/tokenizer.json", "models/gemma/mtp-x.gguf"},
       {},
       m / "gemma",
       ""},
      {"'-' means no drafter",
       {"models/gemma/tokenizer.json", "models/gemma/mtp-x.gguf"},
       {{"drafter", "-"}},
       m / "gemma",
       ""},
      {"a named drafter is taken unchanged",
       {"models/gemma/tokenizer.json"},
       {{"drafter", "/nowhere/d.gguf"}},
       m / "gemma",
       "/nowhere/d.gguf"},
      {"auto in the model folder needs mtp-",
       {"models/gemma/tokenizer.json", "models/gemma/model.gguf"},
       {{"drafter", "auto"}},
       m / "gemma",
       ""},
      {"auto finds mtp- in the model folder",
       {"models/gemma/tokenizer.json", "models/gemma/model.gguf", "models/gemma/mtp-draft.gguf"},
       {{"drafter", "auto"}},
       m / "gemma",
       m / "gemma" / "mtp-draft.gguf"},
      {"auto takes the lone assistant file",
       {"models/gemma/tokenizer.json", "models/gemma-assistant/small.gguf", "models/gemma-assistant/mmproj-v.gguf"},
       {{"drafter", "auto"}},
       m / "gemma",
       m / "gemma-assistant" / "small.gguf"},
      {"a gemma file option: its folder is the model folder",
       {"models/other/model.gguf", "models/other/tokenizer.json", "models/other/mtp-a.gguf",
        "models/gemma-assistant/small.gguf"},
       {{"gemma", (m / "other" / "model.gguf").string()}, {"drafter", "auto"}},
       m / "other" / "model.gguf",
       m / "other" / "mtp-a.gguf"},
  };
  // Made once, outside the loop, because each case rebuilds only the models folder.
  make({"resources/spec.json"});
  for (const auto& c : cases) {
    fs::remove_all(m);
    fs::create_directories(m);
    for (const auto& f : c.files) make({f});
    // The options are replaced for each case, so a drafter option never carries over into the next
    // case.
    context_.options = c.options;
    // Rules the table pins down: gemma/ beats gguf/, and among the gguf folders the qat one comes
    // first. A missing drafter option or "-" means no drafter, and a named path is returned
    // unchanged. "auto" first looks for mtp- files in the model folder, then for the single plain
    // file in gemma-assistant. In the last case, the model option points at other/model.gguf, so
    // auto finds other/mtp-a.gguf even though gemma-assistant/small.gguf exists.
    const GemmaFiles files = find_gemma_files(context_);
    EXPECT_EQ(files.model, c.model) << c.name;
    EXPECT_EQ(files.drafter, c.drafter) << c.name;
    EXPECT_EQ(files.tokenizer, "") << c.name;
    EXPECT_EQ(files.spec, root_ / "resources" / "spec.json") << c.name;
  }
}

// A lowercase "mtp-" name with a lowercase .gguf extension wins, the first by name. Failing that,
// and only when lone is true, a single .gguf that is not an mmproj- file is taken; otherwise, or
// for a missing folder, the result is an empty path. For example, {"mtp-b.gguf","mtp-a.gguf"}
// gives mtp-a.gguf, while {"a.gguf","b.gguf"} gives nothing because two plain files are not lone.
TEST_F(ModelFilesTest, ChooseDrafter) {
  const fs::path dir = root_ / "drafters";
  const struct {
    const char* name;
    std::vector<std::string> files;
    bool lone;
    std::string expected;
  } cases[] = {
      {"mtp- wins whatever else is there", {"a.gguf", "mmproj-b.gguf", "mtp-c.gguf"}, false, "mtp-c.gguf"},
      {"the first mtp- by name", {"mtp-b.gguf", "mtp-a.gguf"}, true, "mtp-a.gguf"},
      {"upper case does not count", {"MTP-c.gguf", "mtp-d.GGUF"}, false, ""},
      {"upper-case names are plain candidates", {"MTP-c.gguf"}, true, "MTP-c.gguf"},
      {"one plain file and a projector", {"small.gguf", "mmproj-v.gguf"}, true, "small.gguf"},
      {"two plain files", {"a.gguf", "b.gguf"}, true, ""},
      {"a lone file only when asked", {"small.gguf"}, false, ""},
      {"other extensions and folders do not count",
       {"notes.txt", "mtp-x.bin", "mtp-dir.gguf/", "x.gguf"},
       true,
       "x.gguf"},
      {"empty", {}, true, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // make() treats a trailing "/" as a folder, so "mtp-dir.gguf/" checks that a folder with a
    // matching name is skipped.
    for (const auto& f : c.files) make({"drafters/" + f});
    const fs::path chosen = choose_drafter(dir, c.lone);
    EXPECT_EQ(chosen, c.expected.empty() ? fs::path() : dir / c.expected) << c.name;
  }
  EXPECT_EQ(choose_drafter(root_ / "no-such-folder", true), fs::path());
}

TEST_F(ModelFilesTest, GemmaTokenizerAndSpec) {
  make({"models/gemma/model.gguf"});
  context_.options = {};
  EXPECT_EQ(message_of([&] { find_gemma_files(context_); }),
            "Gemma's tokenizer.json was not found beside " + (root_ / "models" / "gemma").string());

  // spec.json is needed from here on. The first call failed on the tokenizer before the spec was
  // checked, but any call that gets past the tokenizer goes on to require the spec.
  setenv("PIMLET_GEMMA_TOKENIZER", "/env/tokenizer.json", 1);
  make({"resources/spec.json"});
  EXPECT_EQ(find_gemma_files(context_).tokenizer, "/env/tokenizer.json");
  // Unset again so the copy under models/hf is what the next call finds.
  unsetenv("PIMLET_GEMMA_TOKENIZER");

  make({"models/hf/gemma-4-12B-it/tokenizer.json"});
  EXPECT_EQ(find_gemma_files(context_).tokenizer, root_ / "models" / "hf" / "gemma-4-12B-it" / "tokenizer.json");

  context_.options = {{"tokenizer", "/opt/tok.json"}};
  EXPECT_EQ(find_gemma_files(context_).tokenizer, "/opt/tok.json");

  // Beside the model, nothing else is asked, whatever the variable says.
  make({"models/gemma/tokenizer.json"});
  setenv("PIMLET_GEMMA_TOKENIZER", "/env/tokenizer.json", 1);
  context_.options = {};
  EXPECT_EQ(find_gemma_files(context_).tokenizer, "");

  // With the spec removed, the same call fails and names the default resources path; a spec option
  // then points elsewhere and is returned as given.
  fs::remove(root_ / "resources" / "spec.json");
  EXPECT_EQ(message_of([&] { find_gemma_files(context_); }),
            "Missing the token spec (" + (root_ / "resources" / "spec.json").string() + ")");
  make({"elsewhere/spec.json"});
  context_.options = {{"spec", (root_ / "elsewhere" / "spec.json").string()}};
  EXPECT_EQ(find_gemma_files(context_).spec, root_ / "elsewhere" / "spec.json");
}

// The files only a real model set gives: beside the program first, else at the top of the models folder.
TEST_F(ModelFilesTest, ModelSetFilesBesideTheProgramOrInTheSet) {
  const fs::path res = root_ / "resources", models = root_ / "models";
  // The suffix every missing entry carries, naming both places that were searched.
  const std::string where = " (in " + res.string() + " or " + models.string() + ")";
  // missing_resource_files joins one clause per missing file with "; ", in the order a1.dat,
  // a2.dat, spec.json. When neither folder has a file, resource_file still returns the resources
  // path; that is why the first case expects spec under res and its error names that path.
  const struct {
    const char* name;
    std::vector<std::string> files;
    fs::path a1, spec;
    std::string missing;
  } cases[] = {
      {"neither folder",
       {},
       res / "a1.dat",
       res / "spec.json",
       "the sound-event model a1.dat" + where + "; the sound-event class map a2.dat" + where +
           "; the token spec spec.json" + where},
      {"all in the set",
       {"models/a1.dat", "models/a2.dat", "models/spec.json"},
       models / "a1.dat",
       models / "spec.json",
       ""},
      {"the bundled copy wins",
       {"resources/a1.dat", "models/a1.dat", "models/a2.dat", "models/spec.json"},
       res / "a1.dat",
       models / "spec.json",
       ""},
      // A folder of the name is no file.
      {"a folder named like one",
       {"models/a1.dat/", "resources/a2.dat", "resources/spec.json"},
       res / "a1.dat",
       res / "spec.json",
       "the sound-event model a1.dat" + where},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(res);
    fs::remove_all(models);
    fs::create_directories(res);
    fs::create_directories(models);
    for (const auto& f : c.files) make({f});
    EXPECT_EQ(resource_file(res, models, "a1.dat"), c.a1);
    EXPECT_EQ(missing_resource_files(res, models), c.missing);
    // These files let find_ear_files and find_gemma_files get past their own model checks, so only
    // the choice of resource file is under test.
    make({"models/gemma/tokenizer.json", "models/asr/decoder.gguf", "models/smart-turn.onnx"});
    EXPECT_EQ(find_ear_files(context_).yamnet_model, c.a1);
    // Only the first case has no spec file anywhere, so only that case expects the missing-spec
    // error.
    if (fs::is_regular_file(c.spec)) {
      EXPECT_EQ(find_gemma_files(context_).spec, c.spec);
    } else {
      EXPECT_EQ(message_of([&] { find_gemma_files(context_); }), "Missing the token spec (" + c.spec.string() + ")");
    }
  }
}

TEST_F(ModelFilesTest, GemmaModelMissing) {
  // Neither the look-alike gguf folder nor a plain file named gemma-file counts, so the error
  // lists the three accepted places.
  make({"models/gguf/gemma-4-12B-it-GGUF-not-this-one/", "models/gemma-file"});
  EXPECT_EQ(
      message_of([&] { find_gemma_files(context_); }),
      "The Gemma model was not found in " + (root_ / "models").string() +
          " (expected gemma/, gguf/gemma-4-12B-it-qat-q4_0-gguf/ or gguf/gemma-4-12B-it-GGUF/; set PIMLET_MODELS)");
}

TEST_F(ModelFilesTest, EarFiles) {
  const fs::path m = root_ / "models";
  // The ear's needs are reported one at a time. With nothing present, the error names asr/. A lone
  // 8-bit decoder is enough for asr/, and then the missing smart-turn.onnx is reported.
  EXPECT_EQ(message_of([&] { find_ear_files(context_); }),
            "The ear's model was not found in " + m.string() +
                " (expected asr/ with decoder.gguf, encoder.gguf and the tokenizer files; set PIMLET_MODELS)");
  make({"models/asr/decoder-mlx-a8.gguf"});  // the 8-bit decoder alone will do
  EXPECT_EQ(message_of([&] { find_ear_files(context_); }), "smart-turn.onnx was not found in " + m.string());
  make({"models/smart-turn.onnx"});
  const VoiceFiles files = find_ear_files(context_);
  EXPECT_EQ(files.ear_dir, m / "asr");
  EXPECT_EQ(files.smart_turn, m / "smart-turn.onnx");
  EXPECT_EQ(files.yamnet_model, root_ / "resources" / "a1.dat");
  EXPECT_EQ(files.yamnet_classes, root_ / "resources" / "a2.dat");
  // The pending marker lives in the data folder; EarDecoderChoice checks that the same path is
  // handed to the decoder check.
  EXPECT_EQ(files.a8_marker, root_ / "data" / "ear-8bit-check-34.pending");

  context_.options = {{"asr", "/opt/asr"}, {"smart-turn", "/opt/st.onnx"}};
  fs::remove_all(m);
  // The asr and smart-turn options are returned as given even after the models folder has been
  // deleted.
  const VoiceFiles named = find_ear_files(context_);
  EXPECT_EQ(named.ear_dir, "/opt/asr");
  EXPECT_EQ(named.smart_turn, "/opt/st.onnx");
}

// Option keys are case-sensitive, and a key that is absent reads as an empty string.
TEST_F(ModelFilesTest, HostOptionReadsExactNames) {
  context_.options = {{"gemma", "g"}, {"Gemma", "G"}};
  EXPECT_EQ(host_option(context_, "gemma"), "g");
  EXPECT_EQ(host_option(context_, "Gemma"), "G");
  EXPECT_EQ(host_option(context_, "pocket"), "");
}

// The zero-byte files made by make() are not loadable libraries, which is how a broken library is
// staged.
TEST_F(ModelFilesTest, BrainLibraries) {
  // Nothing beside the executable: the loader's own search finds the linked libraries.
  EXPECT_NO_THROW(load_brain_dlls(context_.exe_dir));
  // A broken library beside the executable is tried first; the loop stops at it.
  make({"bin/libllama.so", "bin/libmtmd.so"});
  const std::string message = message_of([&] { load_brain_dlls(context_.exe_dir); });
  EXPECT_EQ(message.rfind("The brain's GPU runtime could not load (libllama.so, error ", 0), 0u) << message;
  EXPECT_EQ(message.find("libmtmd.so"), std::string::npos) << message;
  EXPECT_NE(message.find("Update the graphics driver"), std::string::npos) << message;
}

// choose_ear_decoder returns the two asr decoders in trial order and writes one [install] line to
// stderr, and the injected test receives the marker path in the data folder. A passing check puts
// the 8-bit decoder first. A failing, throwing or missing test puts the plain one first, and the
// log gives the reason; a thrown message, for example, follows "the 8-bit check did not run: ".
TEST_F(ModelFilesTest, EarDecoderChoice) {
  const fs::path marker = root_ / "data" / "ear-8bit-check-34.pending";
  const std::vector<std::string> eight_first{"asr/decoder-mlx-a8.gguf", "asr/decoder.gguf"};
  const std::vector<std::string> plain_first{"asr/decoder.gguf", "asr/decoder-mlx-a8.gguf"};
  const struct {
    const char* name;
    EarDecoderTest test;
    std::vector<std::string> expected;
    std::string log;
  } cases[] = {
      {"passed",
       [](const fs::path&) {
         return EarDecoderCheck{true, "cpu passed"};
       },
       eight_first, "[install] the ear's decoder: asr/decoder-mlx-a8.gguf (cpu passed)\n"},
      {"failed",
       [](const fs::path&) {
         return EarDecoderCheck{false, "cpu cannot run"};
       },
       plain_first, "[install] the ear's decoder: asr/decoder.gguf (cpu cannot run)\n"},
      {"threw",
       [](const fs::path&) -> EarDecoderCheck { throw std::runtime_error("ear device names no ggml device: x"); },
       plain_first,
       "[install] the ear's decoder: asr/decoder.gguf (the 8-bit check did not run: ear device names no ggml device: "
       "x)\n"},
      {"no ear linked in", nullptr, plain_first,
       "[install] the ear's decoder: asr/decoder.gguf (the 8-bit check did not run: the ear is not built in)\n"},
  };
  for (const auto& c : cases) {
    fs::path seen;
    // spy stays empty when the case has no test, which is how "no ear linked in" passes a null
    // function.
    EarDecoderTest spy;
    if (c.test) {
      spy = [&](const fs::path& m) {
        seen = m;
        return c.test(m);
      };
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(choose_ear_decoder(context_.exe_dir, context_.data_dir, spy), c.expected) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
    if (c.test) {
      EXPECT_EQ(seen, marker) << c.name;
    }
  }
  // A brain library that does not load means no check at all.
  make({"bin/libggml.so"});
  // ran shows the test function is not called when a library fails to load first; the log carries
  // the loader's message instead.
  bool ran = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(choose_ear_decoder(context_.exe_dir, context_.data_dir,
                               [&](const fs::path&) {
                                 ran = true;
                                 return EarDecoderCheck{true, ""};
                               }),
            plain_first);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran);
  EXPECT_NE(log.find("(the 8-bit check did not run: The brain's GPU runtime could not load (libggml.so"),
            std::string::npos)
      << log;
}

// The installer's check through the ear's real guarded self-test (the processor, as no device is named).
TEST_F(ModelFilesTest, InstallerRunsTheEarsSelfTest) {
  const fs::path marker = root_ / "data" / "ear-8bit-check-34.pending";
  const std::vector<std::string> eight_first{"asr/decoder-mlx-a8.gguf", "asr/decoder.gguf"};
  const std::vector<std::string> plain_first{"asr/decoder.gguf", "asr/decoder-mlx-a8.gguf"};
  // Pins PIMLET_EAR_DEVICE to cpu while this scope lasts.
  const test::ScopedEnv device("PIMLET_EAR_DEVICE", std::string("cpu"));
  const EarDecoderTest real = ear_decoder_self_test();

  // An earlier run died inside the test on this device: it is not run again, and the plain decoder goes first.
  {
    // The skip message in the log names CPU, the device written in the marker.
    std::ofstream(marker) << "CPU\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(choose_ear_decoder(context_.exe_dir, context_.data_dir, real), plain_first);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("[install] the ear's decoder: asr/decoder.gguf (CPU cannot run the 8-bit decoder: an earlier "
                        "8-bit self-test on CPU never finished",
                        0),
              0u)
        << log;
    EXPECT_TRUE(fs::exists(marker));
  }
  // Otherwise the test runs, and its verdict orders the two files; the marker goes when it ends.
  {
    fs::remove(marker);
    // The self-test runs directly first, so the expectation follows this machine's verdict instead
    // of a fixed outcome; the chosen order and the log line must both match it.
    const ear::MlxA8Check verdict = ear::self_test_a8(nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(choose_ear_decoder(context_.exe_dir, context_.data_dir, real),
              verdict.passed ? eight_first : plain_first);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, std::string("[install] the ear's decoder: ") +
                       (verdict.passed ? "asr/decoder-mlx-a8.gguf" : "asr/decoder.gguf") + " (" + verdict.describe() +
                       ")\n");
    // The marker is gone once the check has finished, whether it passed or failed.
    EXPECT_FALSE(fs::exists(marker));
  }
  // A device name that names none: the check does not run.
  {
    // Overrides the device only inside this block; cpu applies again after it.
    const test::ScopedEnv nowhere("PIMLET_EAR_DEVICE", std::string("Nowhere0"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(choose_ear_decoder(context_.exe_dir, context_.data_dir, real), plain_first);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(the 8-bit check did not run: ear device names no ggml device: Nowhere0"), std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace pimlet::win
