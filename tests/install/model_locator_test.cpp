/*
 * Tests how the models folder is chosen. locate_models tries candidate folders in order:
 * PIMLET_MODELS when it names an existing folder, then "models" beside the program, then the
 * profile's data folder. It returns the first folder that holds every entry, or else nullopt with
 * a text naming the folder looked at and what it lacks. An entry may offer alternatives split by
 * "|", and each may be a file or a folder. ScopedEnv changes one variable for a single case and
 * restores it afterwards, so the cases run in sequence without leaking settings.
 */
#include "install/model_locator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "install/update_feed.h"
#include "platform/process.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

// Sets a variable, or unsets it when the value is null, for the object's lifetime. It keeps any
// earlier value so the destructor can put it back exactly.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer getenv
    // returned may be overwritten by that call.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the caller's pointer is kept, so the name must outlive the object; every use here passes
  // a literal.
  const char* name_;
  std::optional<std::string> old_;
};

// A complete folder must hold all five of these entries. "gemma|gguf" accepts either name, and the
// nested paths must exist below the folder itself.
const std::vector<std::string> entries{"gemma|gguf", "asr", "smart-turn.onnx", "pocket/models", "pocket/voices"};

// A folder that holds the entries given; a trailing "/" makes a folder, else an empty file.
void fill(const fs::path& folder, std::initializer_list<const char*> items) {
  fs::create_directories(folder);
  for (const std::string item : items) {
    if (item.back() == '/') {
      // A trailing "/" gives a folder, e.g. "pocket/voices/" creates both levels.
      fs::create_directories(folder / item);
    } else {
      // The parent is made first so a nested file name such as "pocket/models" can be written.
      fs::create_directories((folder / item).parent_path());
      std::ofstream(folder / item) << "";
    }
  }
}

TEST(LocateModels, FirstCompleteCandidate) {
  // The process id keeps concurrent runs of the test binary out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("pimlet-locate-" + std::to_string(platform::current_process_id()));
  fs::remove_all(root);
  win::AppPaths paths;
  paths.exe_dir = root / "exe";
  paths.models_dir = root / "data" / "models";
  paths.models_e4b_dir = root / "data" / "models-e4b";
  const fs::path env_dir = root / "env-models";
  // The text expected when a folder exists but lacks an entry; "first missing there:" follows it.
  const std::string missing_large = "the models folder (expected at " + paths.models_dir.string() + ")";
  const std::string missing_small = "the models folder (expected at " + paths.models_e4b_dir.string() + ")";
  // The suffix expected instead when the named folder does not exist at all.
  const std::string no_folder = "\nno such folder; it must hold gemma or gguf, asr, smart-turn.onnx, pocket/models, "
                                "pocket/voices";

  // Each case builds files with setup, sets PIMLET_MODELS (nullopt unsets it), picks a profile,
  // and gives the folder expected back plus the missing text.
  const struct {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> env;  // PIMLET_MODELS
    MacModel profile;
    std::optional<fs::path> expected;
    std::string missing;
  } cases[] = {
      {"complete large folder",
       [&] {
         fill(paths.models_dir, {"gemma/", "asr/", "smart-turn.onnx", "pocket/models/", "pocket/voices/"});
       },
       std::nullopt, MacModel::gemma12b, paths.models_dir, ""},
      {"the gguf alternative, files will do",
       [&] {
         fill(paths.models_dir, {"gguf", "asr", "smart-turn.onnx", "pocket/models", "pocket/voices"});
       },
       std::nullopt, MacModel::gemma12b, paths.models_dir, ""},
      {"one entry missing",
       [&] {
         fill(paths.models_dir, {"gemma/", "asr/", "smart-turn.onnx", "pocket/models/"});
       },
       std::nullopt, MacModel::gemma12b, std::nullopt, missing_large + "\nfirst missing there: pocket/voices"},
      {"the other profile's folder is not looked at",
       [&] {
         // The e4b profile looks only at models_e4b_dir, so a complete gemma12b folder leaves it
         // without a match.
         fill(paths.models_dir, {"gemma/", "asr/", "smart-turn.onnx", "pocket/models/", "pocket/voices/"});
       },
       std::nullopt, MacModel::e4b, std::nullopt, missing_small + no_folder},
      {"PIMLET_MODELS comes first",
       [&] {
         fill(paths.models_dir, {"gemma/", "asr/", "smart-turn.onnx", "pocket/models/", "pocket/voices/"});
         fill(env_dir, {"gguf/", "asr/", "smart-turn.onnx", "pocket/models/", "pocket/voices/"});
       },
       env_dir.string() + "/", MacModel::gemma12b, env_dir, ""},
      {"an incomplete PIMLET_MODELS falls through",
       [&] {
         fill(paths.models_e4b_dir, {"gemma/", "asr/", "smart-turn.onnx", "pocket/models/", "pocket/voices/"});
         fill(env_dir, {"gguf/"});
       },
       env_dir.string(), MacModel::e4b, paths.models_e4b_dir, ""},
      {"an empty PIMLET_MODELS is unset", [] {}, std::string(), MacModel::gemma12b, std::nullopt,
       missing_large + no_folder},
      // The folder the user chose is the one named, with what it lacks.
      {"a PIMLET_MODELS lacking smart-turn.onnx",
       [&] {
         fill(paths.models_dir, {"gemma/", "asr/", "pocket/models/"});
         fill(env_dir, {"gguf/", "asr/", "pocket/models/", "pocket/voices/"});
       },
       env_dir.string(), MacModel::gemma12b, std::nullopt,
       "the models folder (expected at " + env_dir.string() + ")\nfirst missing there: smart-turn.onnx"},
      {"a PIMLET_MODELS that does not exist", [] {}, env_dir.string(), MacModel::gemma12b, std::nullopt,
       "the models folder (expected at " + env_dir.string() + ")" + no_folder},
      {"models beside the program come before the data folder's",
       [&] {
         fill(paths.models_dir, {"gemma/", "asr/", "smart-turn.onnx", "pocket/models/", "pocket/voices/"});
         fill(paths.exe_dir / "models", {"gemma/", "asr/", "smart-turn.onnx", "pocket/models/", "pocket/voices/"});
       },
       std::nullopt, MacModel::gemma12b, paths.exe_dir / "models", ""},
      {"a PIMLET_MODELS that is a file is passed over",
       [&] {
         // env-file is a regular file, so the variable is skipped and the complete data folder is
         // returned.
         fill(root, {"env-file"});
         fill(paths.models_dir, {"gemma/", "asr/", "smart-turn.onnx", "pocket/models/", "pocket/voices/"});
       },
       (root / "env-file").string(), MacModel::gemma12b, paths.models_dir, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty tree, so files from earlier cases cannot satisfy it.
    fs::remove_all(root);
    c.setup();
    // Constructed after setup and destroyed at the end of each iteration, so every case starts
    // from the outer value.
    ScopedEnv env("PIMLET_MODELS", c.env ? c.env->c_str() : nullptr);
    // Pre-filled so the check proves locate_models overwrites the text even on success.
    std::string missing = "left over from before";
    EXPECT_EQ(locate_models(entries, paths, missing, c.profile), c.expected) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
  }
  fs::remove_all(root);
}

TEST(LocateModels, EntriesAndEmptyLists) {
  const fs::path root =
      fs::temp_directory_path() / ("pimlet-locate-list-" + std::to_string(platform::current_process_id()));
  fs::remove_all(root);
  win::AppPaths paths;
  paths.exe_dir = root / "exe";
  paths.models_dir = root / "data" / "models";
  paths.models_e4b_dir = root / "data" / "models-e4b";
  ScopedEnv env("PIMLET_MODELS", nullptr);
  std::string missing;
  // No entries: the first existing candidate, else the profile's folder.
  EXPECT_EQ(locate_models({}, paths, missing, MacModel::e4b), paths.models_e4b_dir);
  EXPECT_EQ(missing, "");
  fill(paths.models_dir, {"x"});
  EXPECT_EQ(locate_models({}, paths, missing, MacModel::gemma12b), paths.models_dir);
  // An empty list only creates the folder; exe_dir/models now exists and wins over the data
  // folder.
  fill(paths.exe_dir / "models", {});
  EXPECT_EQ(locate_models({}, paths, missing, MacModel::gemma12b), paths.exe_dir / "models");
  // An alternative written with "\\" names the same place.
  fill(paths.models_e4b_dir, {"pocket/voices/"});
  // "x" is absent, but the alternative "pocket\\voices" matches the pocket/voices folder.
  EXPECT_EQ(locate_models({"x|pocket\\voices"}, paths, missing, MacModel::e4b), paths.models_e4b_dir);
  EXPECT_EQ(model_folder_candidates(paths, MacModel::e4b),
            (std::vector<fs::path>{paths.exe_dir / "models", paths.models_e4b_dir}));
  fs::remove_all(root);
}

TEST(DownloadAndFeedBases, FromTheEnvironmentOnly) {
  const struct {
    const char* value;
    std::string models;
    std::string feed;
  } cases[] = {
      {nullptr, "", ""},
      {"", "", ""},
      {"https://example.test/pimlet/", "https://example.test/pimlet/", "https://example.test/pimlet/"},
  };
  const std::string long_base = "https://example.test/" + std::string(2000 - 21, 'a');
  {
    ScopedEnv models("PIMLET_MODELS_URL", long_base.c_str());
    EXPECT_EQ(models_download_base(), long_base);
    // 2000 characters come back whole, with no cut at that length.
    EXPECT_EQ(env_wide("PIMLET_MODELS_URL").size(), 2000u);
  }
  // Both variables get the same value in each case. Unset and empty both yield an empty base, and
  // a set value is returned unchanged.
  for (const auto& c : cases) {
    ScopedEnv models("PIMLET_MODELS_URL", c.value);
    ScopedEnv feed("PIMLET_UPDATE_URL", c.value);
    EXPECT_EQ(models_download_base(), c.models) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(update_feed_base(), c.feed) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace pimlet
