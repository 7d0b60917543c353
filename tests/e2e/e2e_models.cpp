// Lays out the models folder of the end-to-end test and benchmark from the set-up's generated models:
// <root>/models (the files only a real model set gives beside the bundle's own: a small sound model, its
// class map and the token spec; a tokenizer for the "fake:" brain, the random-weight ear and SmartTurn,
// the tiny synthesiser graphs and a voice prompt). The program and the build's own resources folder are
// put in <root>/bundle by the caller. Usage: pimlet_e2e_models <root>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/gemma_tokenizer_fixture.h"
#include "tests/support/sound_tflite_model.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/tiny_gguf.h"

namespace fs = std::filesystem;
using namespace pimlet::test;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_bytes(path, text);
}

void link(const fs::path& target, const fs::path& at) {
  if (!fs::is_regular_file(target)) throw std::runtime_error("missing set-up model " + target.string());
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

std::string float_bytes_of(float value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// The tiny synthesiser ends a segment at its sixth run (three frames, 0.24 s): too short to speak over.
// Its end table's entries 5 to 49 become "go on": each segment then holds about 50 frames (4 s).
std::string longer_segments(const fs::path& model) {
  std::ifstream in(model, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find(float_bytes_of(-4.0f) + float_bytes_of(-3.9f));
  if (at == std::string::npos || bytes.size() < at + 4 * 46) throw std::runtime_error("unexpected " + model.string());
  for (int entry = 5; entry <= 49; ++entry) bytes.replace(at + 4 * (entry - 4), 4, float_bytes_of(-10.0f));
  return bytes;
}

void lay_out(const fs::path& root) {
  const fs::path models = test_models_dir();
  const fs::path resources = root / "models";
  fs::create_directories(resources);
  write_bytes(resources / "a1.dat", serialize(sound_test_model(small_sound_widths(), 7)));
  std::string map = "index,mid,display_name\n";
  for (int i = 0; i < 521; ++i) map += std::to_string(i) + ",/m/" + std::to_string(i) + ",Class " + std::to_string(i) + "\n";
  write_text(resources / "a2.dat", map);

  // The fake brain samples among the tokenizer's letters, digits, word mark and stops, opens a reply
  // with a capital and ends it on <eos>.
  const auto tokenizer = gemma_tokenizer_fixture();
  std::vector<int> rows{1}, tones;
  for (const auto& [text, id] : tokenizer.at("model").at("vocab").items()) {
    const bool capital = text.size() == 1 && text[0] >= 'A' && text[0] <= 'Z';
    const bool other = text.size() == 1 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= '0' && text[0] <= '9') ||
                                             text[0] == '.' || text[0] == ',');
    if (capital) tones.push_back(id.get<int>());
    if (capital || other || text == "\xE2\x96\x81") rows.push_back(id.get<int>());
  }
  write_text(resources / "spec.json", nlohmann::json{{"rows", rows}, {"bans", nlohmann::json::array()},
                                                     {"tones", tones}, {"eos", {1}}}.dump());
  write_text(root / "models" / "gemma" / "tokenizer.json", tokenizer.dump());

  for (const char* name : {"vocab.json", "merges.txt", "tokenizer_config.json", "encoder.gguf", "decoder.gguf"})
    link(models / "ear" / name, root / "models" / "asr" / name);
  link(models / "smart-turn" / "random.onnx", root / "models" / "smart-turn.onnx");

  const fs::path pocket = root / "models" / "pocket" / "models";
  link(models / "spm-tiny.model", pocket / "tokenizer.model");
  link(speech_model("encoder_rank3"), pocket / "mimi_encoder.onnx");
  link(speech_model("tts_text_conditioner"), pocket / "text_conditioner.onnx");
  // The conversation speaks with its steering vectors: the steered main model and a table of six.
  write_bytes(pocket / "flow_lm_main_int8_soura.onnx", longer_segments(speech_model("tts_main_eos5")));
  write_bytes(pocket / "soura_vectors.npy", npy_bytes(npy_header("(6, 1024)"), std::vector<float>(6144, 0.0f)));
  link(speech_model("tts_flow"), pocket / "flow_lm_flow_int8.onnx");
  link(speech_model("tts_decoder"), pocket / "mimi_decoder_int8.onnx");
  // A prompt the rank-3 encoder turns into 100 frames.
  write_text(root / "models" / "pocket" / "voices" / "pimlet-manifest-sentence-natural.wav",
             wav_bytes(24000, 1, std::vector<float>(400, 0.1f)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <root>\n", argv[0]);
    return 2;
  }
  try {
    lay_out(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pimlet_e2e_models: %s\n", e.what());
    return 1;
  }
  return 0;
}
