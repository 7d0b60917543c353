#pragma once

// A models folder of the set-up's tiny synthesiser graphs, with a voices folder beside it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/engine/config.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::test {

class TtsModelSet {
 public:
  explicit TtsModelSet(const std::string& main = "tts_main_eos5", const std::string& decoder = "tts_decoder") {
    namespace fs = std::filesystem;
    fs::copy_file(test_models_dir() / "spm-tiny.model", models() + "/tokenizer.model");
    fs::copy_file(speech_model("encoder_rank3"), models() + "/mimi_encoder.onnx");
    fs::copy_file(speech_model("tts_text_conditioner"), models() + "/text_conditioner.onnx");
    fs::copy_file(speech_model(main), models() + "/flow_lm_main_int8.onnx");
    fs::copy_file(speech_model("tts_flow"), models() + "/flow_lm_flow_int8.onnx");
    fs::copy_file(speech_model(decoder), models() + "/mimi_decoder_int8.onnx");
    fs::create_directories(voices());
    write_voice("a.wav", 100);
  }
  std::string models() const { return dir_.path().string(); }
  std::string voices() const { return dir_ / "voices"; }
  pocket_tts::Config config() const { return pocket_tts::engine_config(models(), voices(), false); }

  // A prompt that encodes to [1, frames, 4].
  void write_voice(const std::string& name, int frames) const {
    const std::filesystem::path path = voices() + "/" + name;
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, wav_bytes(24000, 1, std::vector<float>(static_cast<std::size_t>(frames) * 4, 0.1f)));
  }

 private:
  SpeechTempDir dir_;
};

// Sets a file's time to `seconds` before a fixed point in the recent past.
inline void set_file_age(const std::string& path, int seconds) {
  const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(path, base - std::chrono::seconds(seconds));
}

}  // namespace pimlet::test
