/*
 * Tests the folder helpers against real paths and environment variables: normalise_folder's
 * absolute, lexically normal form, instance_key's case-insensitive hash of data_dir, the layout
 * that resolve_app_paths derives from the environment, and data_home's handling of relative
 * values. ScopedEnv and TempDir give each test its own variable values and scratch folder, then
 * restore the values and remove the folder.
 */
#include "app/app_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/folders.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for one scope, then puts the old value back.
class ScopedEnv {
 public:
  // name_ keeps the caller's pointer, so the name must outlive the object. Every use here passes a
  // string literal.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied now, since a later setenv may invalidate the pointer that getenv
    // returned.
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
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // The random seed and test name keep runs and tests apart, and remove_all clears any leftover
    // from an earlier run.
    path_ = fs::temp_directory_path() /
            ("pimlet-paths-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(NormaliseFolder, AbsoluteNormalWithoutTrailingSeparator) {
  const fs::path cwd = fs::current_path();
  const struct {
    const char* given;
    fs::path expected;
  } cases[] = {
      {"/tmp/pimlet", "/tmp/pimlet"},
      {"/tmp/pimlet/", "/tmp/pimlet"},
      {"/tmp//pimlet///", "/tmp/pimlet"},
      {"/tmp/./a/../pimlet/.", "/tmp/pimlet"},
      {"/", "/"},
      {"relative/folder/", cwd / "relative" / "folder"},
      {".", cwd},
  };
  // Trailing and repeated separators, "." and ".." are removed lexically, relative paths are
  // resolved against the working folder, and "/" stays as it is.
  for (const auto& c : cases) EXPECT_EQ(normalise_folder(c.given), c.expected) << c.given;
}

TEST(InstanceKey, FnvOfTheLowerCasedFolder) {
  const struct {
    std::string data_dir;
    std::uint64_t expected;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"/tmp/pimlet data", 0xcfee0529c6424e55ULL},
      {"/TMP/Pimlet DATA", 0xcfee0529c6424e55ULL},
      {"/tmp/\xC3\x84\xC3\x96/donn\xC3\xA9"
       "es",
       0x40e342e68b2eb102ULL},  // "ÄÖ" lower-cased too
      {"/tmp/\xFF\xFE"
       "A",
       0xb0cc086ef90f488cULL},  // stray bytes kept as they are
  };
  // Only data_dir is set, so the key can depend on nothing else.
  for (const auto& c : cases) {
    AppPaths paths;
    paths.data_dir = c.data_dir;
    // Upper- and lower-case spellings of one folder must give the same value.
    EXPECT_EQ(instance_key(paths), c.expected) << c.data_dir;
  }
}

TEST(InstanceKey, SpellingsOfOneFolderShareTheKey) {
  AppPaths plain, trailing, other;
  // Normalising first is what lets a trailing separator leave the key unchanged.
  plain.data_dir = normalise_folder("/tmp/pimlet-key");
  trailing.data_dir = normalise_folder("/tmp/pimlet-key/");
  other.data_dir = normalise_folder("/tmp/pimlet-key-2");
  EXPECT_EQ(instance_key(plain), instance_key(trailing));
  EXPECT_NE(instance_key(plain), instance_key(other));
}

TEST(ResolveAppPaths, TableFromTheEnvironment) {
  TempDir temp;
  const fs::path exe_dir = platform::executable_path().parent_path();
  const fs::path data_home = temp.path() / "xdg-data";
  const struct {
    const char* name;
    std::optional<std::string> data_env;
    std::optional<std::string> web_env;
    fs::path data_dir;
    fs::path web_root;
  } cases[] = {
      {"explicit data and web", (temp.path() / "data/one/").string(), (temp.path() / "pages//").string(),
       temp.path() / "data" / "one", temp.path() / "pages"},
      {"empty variables count as unset", std::string(), std::string(), data_home / "Pimlet", exe_dir / "web"},
      {"unset variables", std::nullopt, std::nullopt, data_home / "Pimlet", exe_dir / "web"},
  };
  // XDG_DATA_HOME is set once, so every default data folder lands inside the scratch folder.
  ScopedEnv xdg("XDG_DATA_HOME", data_home.c_str());
  for (const auto& c : cases) {
    // Declared inside the loop so each case starts with its own values and the old ones come back
    // after it.
    ScopedEnv data("PIMLET_DATA_DIR", c.data_env ? c.data_env->c_str() : nullptr);
    ScopedEnv web("PIMLET_WEB_ROOT", c.web_env ? c.web_env->c_str() : nullptr);
    const AppPaths paths = resolve_app_paths();
    EXPECT_EQ(paths.data_dir, c.data_dir) << c.name;
    // Resolving also creates the data folder.
    EXPECT_TRUE(fs::is_directory(paths.data_dir)) << c.name;
    EXPECT_EQ(paths.web_root, c.web_root) << c.name;
    EXPECT_EQ(paths.exe_dir, exe_dir) << c.name;
    EXPECT_EQ(paths.webview_dir, c.data_dir / "WebView2") << c.name;
    EXPECT_EQ(paths.log_file, c.data_dir / "native.log") << c.name;
    EXPECT_EQ(paths.preferences_file, c.data_dir / "preferences.json") << c.name;
    EXPECT_EQ(paths.resources_dir, exe_dir / "resources") << c.name;
    EXPECT_EQ(paths.models_dir, c.data_dir / "models") << c.name;
    EXPECT_EQ(paths.models_e4b_dir, c.data_dir / "models-e4b") << c.name;
  }
}

TEST(ResolveAppPaths, DataFolderThatCannotBeMade) {
  TempDir temp;
  // A file at the wanted path makes creating the folder fail.
  std::ofstream(temp.path() / "taken") << "a file where the folder should be";
  const fs::path wanted = temp.path() / "taken";
  ScopedEnv data("PIMLET_DATA_DIR", wanted.c_str());
  try {
    resolve_app_paths();
    // Reached only when resolve_app_paths returns instead of throwing.
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create the data folder " + wanted.string());
  }
}

TEST(DataHome, RelativeXdgAndHomeAreIgnored) {
  // Relative values are not homes; the password database's home of the user stands in.
  ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
  ScopedEnv home("HOME", "relative-home");
  const fs::path home_dir = platform::data_home();
  ASSERT_FALSE(home_dir.empty());
  EXPECT_TRUE(home_dir.is_absolute()) << home_dir;
  EXPECT_EQ(home_dir.string().find("relative"), std::string::npos) << home_dir;
  // The fallback ends in a "share" folder under the user's home.
  EXPECT_EQ(home_dir.filename(), "share");
}

}  // namespace
}  // namespace pimlet::win
