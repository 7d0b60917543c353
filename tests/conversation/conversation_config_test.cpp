/*
 * Tests make_conversation_config, which turns a model path, a drafter path, a token spec file,
 * Pocket model and voice folders and a clip counter into a ConversationConfig. Layout sets up a
 * temporary folder with a valid spec, a voices folder holding only the default voice file, and an
 * empty models folder. Each test then adds or spoils one input. The tests check how the model's
 * shape chooses the kind, the drafter and the memory budgets, which errors reach the caller and
 * with what text, where the scripted-clip root is found, and that llama::from_options takes over
 * the config's texts and lists.
 */
#include "conversation/conversation_config.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// Holds the four lists the loader reads plus an unknown key, which must not stop the config from
// being made.
constexpr const char* kSpec = R"({"rows":[1],"bans":[],"tones":[],"eos":[2],"extra":true})";
// The default voice's file name. Failures shows that the same name with an upper-case extension
// does not count as present.
constexpr const char* kVoice = "pimlet-manifest-sentence-natural.wav";

// Creates missing parent folders first so cases can write nested paths. Binary mode writes the
// text byte for byte.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A model, spec and voices folder of empty files in a temporary folder.
struct Layout {
  test::ConversationTempDir folder;
  std::filesystem::path spec = folder.path() / "spec.json";
  std::filesystem::path voices = folder.path() / "pocket" / "voices";
  std::filesystem::path models = folder.path() / "pocket" / "models";

  Layout() {
    write_file(spec, kSpec);
    write_file(voices / kVoice, "");
    std::filesystem::create_directories(models);
  }

  // The drafter path is always "drafter.gguf"; the cases check whether the config keeps it or
  // drops it.
  ConversationConfig make(const std::string& model, const ScriptedClipCount& clips = {}) {
    return make_conversation_config(model, "drafter.gguf", spec.string(), models.string(), voices.string(), clips);
  }
};

// Returns the message of a thrown std::exception, or an empty string when the action succeeds.
// Other exception types pass through.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(ConversationConfigFile, ModelKindAndBudgets) {
  struct Case {
    const char* name;
    // Builds the model files under the layout's temporary folder and returns the path handed to
    // make() as the model.
    std::function<std::string(const std::filesystem::path&)> model;  // makes the model, returns its path
    std::int32_t kind;
    bool drafter;
    std::uint64_t budget;
    std::uint64_t high;
  };
  const std::vector<Case> cases = {
      {"one gguf file", [](const auto& root) { write_file(root / "m.gguf", ""); return (root / "m.gguf").string(); }, 1, false,
       8 * kGiB, 12 * kGiB},
      {"upper-case extension", [](const auto& root) { write_file(root / "m.GGUF", ""); return (root / "m.GGUF").string(); }, 0,
       true, 10 * kGiB, 15 * kGiB},
      {"folder with a small model",
       [](const auto& root) { write_file(root / "f" / "Gemma-E4B.GGUF", ""); return (root / "f").string(); }, 1, true,
       10 * kGiB, 15 * kGiB},
      {"folder with only its projector",
       [](const auto& root) { write_file(root / "f" / "mmproj-e4b.gguf", ""); return (root / "f").string(); }, 0, true,
       10 * kGiB, 15 * kGiB},
      {"hidden size 2560",
       [](const auto& root) {
         write_file(root / "f" / "config.json", R"({"text_config":{"hidden_size":2560}})");
         return (root / "f").string();
       },
       2, false, 7 * kGiB, 11 * kGiB},
      {"hidden size 2560.0",
       [](const auto& root) {
         write_file(root / "f" / "config.json", R"({"text_config":{"hidden_size":2560.0}})");
         return (root / "f").string();
       },
       2, false, 7 * kGiB, 11 * kGiB},
      {"hidden size 3840",
       [](const auto& root) {
         write_file(root / "f" / "config.json", R"({"text_config":{"hidden_size":3840}})");
         write_file(root / "f" / "x-e4b.gguf", "");  // config.json decides first
         return (root / "f").string();
       },
       0, true, 10 * kGiB, 15 * kGiB},
  };
  for (const Case& c : cases) {
    Layout layout;
    const ConversationConfig config = layout.make(c.model(layout.folder.path()));
    EXPECT_EQ(config.model_kind, c.kind) << c.name;
    EXPECT_EQ(config.drafter.empty(), !c.drafter) << c.name;
    EXPECT_EQ(config.memory_budget, c.budget) << c.name;
    EXPECT_EQ(config.memory_high, c.high) << c.name;
    // The context size and history limits are the same for every kind, and the base text always
    // equals the system text.
    EXPECT_EQ(config.context_tokens, 12288) << c.name;
    EXPECT_EQ(config.history_keep, 24) << c.name;
    EXPECT_EQ(config.history_slack, 17) << c.name;
    EXPECT_EQ(config.base_text, config.system_text) << c.name;
    EXPECT_FALSE(config.system_text.empty()) << c.name;
  }
}

// The folder holds no config.json and no model file name, so it makes the full kind; the single
// lower-case file makes kind 1. The smaller model must get the longer system text.
TEST(ConversationConfigFile, SmallerModelsGetTheLongerBasePrompt) {
  Layout layout;
  write_file(layout.folder.path() / "m.gguf", "");
  const ConversationConfig full = layout.make(layout.folder.path().string());
  const ConversationConfig small = layout.make((layout.folder.path() / "m.gguf").string());
  EXPECT_GT(small.system_text.size(), full.system_text.size());
}

TEST(ConversationConfigFile, Failures) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> spoil;
    std::function<std::string(Layout&)> message;
  };
  // Spec errors surface as nlohmann's own messages. A missing spec or missing default voice gets a
  // message naming the path. A config.json without text_config fails on that key rather than
  // falling back to file names.
  const std::vector<Case> cases = {
      {"spec without tones", [](Layout& l) { write_file(l.spec, R"({"rows":[1],"bans":[],"eos":[2]})"); },
       [](Layout&) { return "[json.exception.out_of_range.403] key 'tones' not found"; }},
      {"spec entry not a number", [](Layout& l) { write_file(l.spec, R"({"rows":["1"],"bans":[],"tones":[],"eos":[2]})"); },
       [](Layout&) { return "[json.exception.type_error.302] type must be number, but is string"; }},
      {"spec missing", [](Layout& l) { std::filesystem::remove(l.spec); },
       [](Layout& l) { return "cannot read Gemma token spec: " + l.spec.string(); }},
      {"default voice in upper case",
       [](Layout& l) {
         std::filesystem::remove(l.voices / kVoice);
         write_file(l.voices / "pimlet-manifest-sentence-natural.WAV", "");
       },
       [](Layout& l) { return "default Pocket voice missing from " + l.voices.string(); }},
      {"config.json without text_config",
       [](Layout& l) { write_file(l.folder.path() / "model" / "config.json", R"({"hidden_size":2560})"); },
       [](Layout&) { return "[json.exception.out_of_range.403] key 'text_config' not found"; }},
  };
  for (const Case& c : cases) {
    Layout layout;
    c.spoil(layout);
    // The model path is folder/"model", which exists only in the config.json case.
    EXPECT_EQ(failure_of([&] { layout.make((layout.folder.path() / "model").string()); }), c.message(layout)) << c.name;
  }
  Layout layout;
  // With the whole voices folder gone, the listing itself fails and the std::filesystem error
  // escapes unchanged.
  std::filesystem::remove_all(layout.voices);
  EXPECT_THROW(layout.make("model"), std::filesystem::filesystem_error);
}

TEST(ConversationConfigFile, ClipsRootIsFoundUpTheTree) {
  Layout layout;
  std::filesystem::path seen;
  const ScriptedClipCount count = [&](const std::filesystem::path& root) {
    seen = root;
    return std::size_t{3};
  };
  // Without a scripted.json under voices/pimlet, the clip root is the voices folder itself, and
  // the counter is called with that root.
  EXPECT_EQ(layout.make("model", count).clips_root, layout.voices);
  EXPECT_EQ(seen, layout.voices);
  // Once voices/pimlet/scripted.json exists, the root moves up to the pocket folder, the parent of
  // voices.
  write_file(layout.folder.path() / "pocket" / "voices" / "pimlet" / "scripted.json", "[]");
  const ConversationConfig config = layout.make("model", count);
  EXPECT_EQ(config.clips_root, layout.folder.path() / "pocket");
  EXPECT_EQ(seen, layout.folder.path() / "pocket");
  EXPECT_EQ(config.voice_files, (std::unordered_set<std::string>{kVoice}));
  EXPECT_EQ(config.pocket_voices, layout.voices.string());
  EXPECT_EQ(config.pocket_models, layout.models.string());

  // An exception from the counter reaches the caller with its message intact.
  const ScriptedClipCount failing = [](const std::filesystem::path&) -> std::size_t {
    throw std::runtime_error("scripted clip too large");
  };
  EXPECT_EQ(failure_of([&] { layout.make("model", failing); }), "scripted clip too large");
}

TEST(ConversationConfigFile, MadeConfigPassesTheRuntimeCheck) {
  Layout layout;
  // "model" names no existing path, yet the runtime check passes, so this check does not look at
  // the disk for the model.
  ConversationConfig config = layout.make("model");
  const llama::RuntimeConfig runtime = llama::from_options(config);
  EXPECT_NO_THROW(llama::check_runtime_config(runtime));
  EXPECT_EQ(runtime.model_dir, "model");
  EXPECT_EQ(runtime.drafter_path, "drafter.gguf");
  EXPECT_FALSE(runtime.system_text.empty());
  EXPECT_EQ(runtime.rows, std::vector<std::int32_t>{1});
  EXPECT_TRUE(runtime.bans.empty());
  EXPECT_TRUE(runtime.tones.empty());
  EXPECT_EQ(runtime.eos, std::vector<std::int32_t>{2});
  EXPECT_EQ(runtime.context, 12288u);
  EXPECT_EQ(runtime.keep_turns, 24);
  EXPECT_EQ(runtime.slack_turns, 17);
  EXPECT_EQ(runtime.memory_budget, 10 * kGiB);
  EXPECT_EQ(runtime.memory_limit, 15 * kGiB);
  EXPECT_FALSE(runtime.fallback);
  // from_options takes the config by reference and moves its strings and vectors out, while
  // numbers such as the context size are copied.
  EXPECT_TRUE(config.model.empty() && config.system_text.empty() && config.rows.empty() && config.eos.empty())
      << "the texts and lists were taken over";
  EXPECT_EQ(config.context_tokens, 12288) << "the numbers were copied";
}

}  // namespace
}  // namespace pimlet
