/*
 * Finds the folder of the test models from environment variables, and swaps one environment
 * variable for the life of a ScopedEnv.
 */
#include "tests/support/tiny_gguf.h"

#include <cstdlib>

namespace pimlet::test {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so PIMLET_TEST_MODELS set to nothing falls through to the next
  // choice.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path test_models_dir() {
  if (auto dir = env("PIMLET_TEST_MODELS")) return *dir;
  if (auto cache = env("PIMLET_CACHE")) return std::filesystem::path(*cache) / "models";
  if (auto xdg = env("XDG_CACHE_HOME")) return std::filesystem::path(*xdg) / "pimlet" / "models";
  // With no HOME either, the path is relative to the working directory: ./.cache/pimlet/models.
  return std::filesystem::path(env("HOME").value_or(".")) / ".cache" / "pimlet" / "models";
}

std::filesystem::path tiny_gemma_target() { return test_models_dir() / "tiny-gemma4.gguf"; }

std::filesystem::path tiny_gemma_drafter() { return test_models_dir() / "tiny-gemma4-assistant.gguf"; }

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is copied before setenv can replace it, so the destructor restores it, or
  // removes the variable when it was absent.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace pimlet::test
