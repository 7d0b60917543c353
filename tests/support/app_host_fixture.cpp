/*
 * Builds a throwaway install under the system temp folder for host-assembly tests, plus seams that
 * hand out logged doubles. Each AppHostFolder gets its own root. Its context and run_paths calls
 * each lay out their own tree below that root and fill it with placeholder files. app_test_seams
 * captures the record by reference, so the record must outlive every seam call. Every double it
 * builds shares the record's DestroyLog, whose mutex lets add and names run from different
 * threads.
 */
#include "tests/support/app_host_fixture.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <fstream>

#include "platform/process.h"
#include "voice/vad/silero_model.h"

namespace pimlet::test {
namespace fs = std::filesystem;

void DestroyLog::add(std::string name) {
  const std::lock_guard lock(mutex_);
  names_.push_back(std::move(name));
}

// Returns a copy taken under the lock, so the caller's list does not change with later additions.
std::vector<std::string> DestroyLog::names() const {
  const std::lock_guard lock(mutex_);
  return names_;
}

AppHostFolder::AppHostFolder() {
  static std::atomic<int> counter{0};
  // The process id keeps concurrent test processes apart, and the shared counter keeps folders
  // within one process apart: pid 4100 gives pimlet-app-host-4100-0, then pimlet-app-host-4100-1.
  root_ = fs::temp_directory_path() /
          ("pimlet-app-host-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(counter++));
  // Clears anything an earlier process with the same id left under this name.
  fs::remove_all(root_);
  fs::create_directories(root_);
}

AppHostFolder::~AppHostFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void AppHostFolder::write_text(const fs::path& path, const std::string& text) {
  // Parents are made first because ofstream does not create folders, and a failed open just leaves
  // the text unwritten.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void AppHostFolder::write_floats(const fs::path& path, const std::vector<float>& floats) {
  std::string bytes;
  for (float f : floats) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    // Emits the four bytes lowest first whatever the host byte order, so 1.0f (0x3F800000) becomes
    // 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
  }
  write_text(path, bytes);
}

win::AppPaths AppHostFolder::run_paths() const {
  win::AppPaths paths;
  paths.exe_dir = root_ / "bin";
  paths.data_dir = root_ / "data";
  paths.preferences_file = paths.data_dir / "preferences.json";
  paths.web_root = root_ / "web";
  paths.resources_dir = paths.exe_dir / "resources";
  paths.models_dir = paths.data_dir / "models";
  paths.models_e4b_dir = paths.data_dir / "models-e4b";
  fs::create_directories(paths.data_dir);
  // Sized to SileroWeights::float_count floats, four bytes each, all zero.
  write_floats(paths.resources_dir / "a0.dat", std::vector<float>(SileroWeights::float_count, 0.0f));
  return paths;
}

HostContext AppHostFolder::context(bool pocket) const {
  HostContext context;
  context.exe_dir = root_ / "bin";
  context.data_dir = root_ / "data";
  // Unlike run_paths, resources and models sit directly under the root, not under bin or data.
  context.resources_dir = root_ / "resources";
  context.game_dir = context.resources_dir / "game";
  context.models_dir = root_ / "models";
  fs::create_directories(context.exe_dir);
  fs::create_directories(context.data_dir);
  write_text(context.resources_dir / "spec.json", R"({"rows":[1],"bans":[],"tones":[],"eos":[2]})");
  write_text(context.models_dir / "gemma" / "model.gguf", "");
  write_text(context.models_dir / "gemma" / "tokenizer.json", "{}");
  write_text(context.models_dir / "asr" / "decoder.gguf", "");
  write_text(context.models_dir / "smart-turn.onnx", "");
  if (pocket) {
    fs::create_directories(context.models_dir / "pocket" / "models");
    write_text(context.models_dir / "pocket" / "voices" / "pimlet-manifest-sentence-natural.wav", "");
  }
  return context;
}

HostSeams app_test_seams(AppSeamRecord& record) {
  HostSeams seams;
  seams.conversation = [&record](ConversationConfig) -> std::unique_ptr<ConversationHost> {
    ++record.conversations;
    return std::make_unique<LoggedConversation>(record.log);
  };
  seams.game_host = [&record](ConversationHost&, const fs::path& game_dir) -> std::unique_ptr<GameHostInterface> {
    record.game_dir = game_dir;
    return std::make_unique<LoggedGameHost>(record.log);
  };
  // The model and log are ignored, and the record's voice function is called at each use, so a
  // test may replace it after building the seams.
  seams.voice = [&record](const VoiceFiles&, std::shared_ptr<const SileroModel>, const HostSeams::VoiceLog&) {
    return record.voice();
  };
  return seams;
}

}  // namespace pimlet::test
