#pragma once

// A temporary install for the host assembly: a models folder the model finders accept (empty model
// files), a token spec and a default voice, and doubles that record when they are destroyed.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/host_context.h"
#include "app/make_host.h"
#include "tests/support/fake_conversation_host.h"
#include "tests/support/fake_game_host.h"

namespace pimlet::test {

using win::HostContext;
using win::HostSeams;
using win::VoiceFiles;

// Shared between the doubles and the test: the order in which they were destroyed.
class DestroyLog {
 public:
  void add(std::string name);
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class LoggedConversation : public FakeConversationHost {
 public:
  explicit LoggedConversation(std::shared_ptr<DestroyLog> log) : log_(std::move(log)) {}
  ~LoggedConversation() override { log_->add("conversation"); }

 private:
  std::shared_ptr<DestroyLog> log_;
};

class LoggedGameHost : public FakeGameHost {
 public:
  explicit LoggedGameHost(std::shared_ptr<DestroyLog> log) : log_(std::move(log)) {}
  ~LoggedGameHost() override { log_->add("game host"); }

 private:
  std::shared_ptr<DestroyLog> log_;
};

// A folder removed with everything in it when the fixture goes.
class AppHostFolder {
 public:
  AppHostFolder();
  ~AppHostFolder();
  AppHostFolder(const AppHostFolder&) = delete;
  AppHostFolder& operator=(const AppHostFolder&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // exe, data, resources (with spec.json), models (gemma/, asr/decoder.gguf, smart-turn.onnx and,
  // when `pocket`, pocket/models and pocket/voices with the default voice).
  HostContext context(bool pocket) const;
  // The start-up's path table for an install here: bin/ with resources/a0.dat (zero Silero weights),
  // data/ with the preferences and the two model folders (not made), web/ (empty).
  win::AppPaths run_paths() const;
  // Writes `floats` little-endian 32-bit values to path.
  static void write_floats(const std::filesystem::path& path, const std::vector<float>& floats);
  static void write_text(const std::filesystem::path& path, const std::string& text);

 private:
  std::filesystem::path root_;
};

// Seams that build logged doubles and record what they were asked; the voice step runs `voice`.
struct AppSeamRecord {
  std::shared_ptr<DestroyLog> log = std::make_shared<DestroyLog>();
  int conversations = 0;
  std::filesystem::path game_dir;
  std::function<HostSeams::Voice()> voice = [] { return HostSeams::Voice{}; };
};
HostSeams app_test_seams(AppSeamRecord& record);

}  // namespace pimlet::test
