/*
 * Lays out the voice files in a temporary folder: the ear files as symlinks into the set-up's
 * models folder, a generated sound model and class map, and a SmartTurn path pointing straight
 * into the models folder.
 */
#include "tests/support/voice_files_fixture.h"

#include <filesystem>
#include <string>

#include "tests/support/sound_tflite_model.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::test {

namespace fs = std::filesystem;

VoiceFolder::VoiceFolder() {
  const fs::path models = test_models_dir();
  files.ear_dir = dir.path() / "asr";
  fs::create_directories(files.ear_dir);
  for (const char* name : {"vocab.json", "merges.txt", "tokenizer_config.json", "encoder.gguf", "decoder.gguf"})
    fs::create_symlink(models / "ear" / name, files.ear_dir / name);
  files.smart_turn = models / "smart-turn" / "random.onnx";
  files.yamnet_model = dir.path() / "a1.dat";
  write_bytes(files.yamnet_model, serialize(sound_test_model(small_sound_widths(), 7)));
  std::string map = "index,mid,display_name\n";
  // Rows for indices 0 to 520, each with a made-up mid and display name.
  for (int i = 0; i < 521; ++i) map += std::to_string(i) + ",/m/" + std::to_string(i) + ",Class " + std::to_string(i) + "\n";
  files.yamnet_classes = dir.write("a2.dat", map);
  // Only the marker's path is set; no file is created.
  files.a8_marker = dir.path() / "check" / "ear-8bit.pending";
}

}  // namespace pimlet::test
