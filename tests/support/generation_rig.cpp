/*
 * Loads the fixture tokenizer once by writing it to a temporary file. Built on that tokenizer are
 * lookups by piece and by byte, a policy that takes every id as a row, and an ActVocab for the
 * action grammar, which is also built only once.
 */
#include "tests/support/generation_rig.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "tests/support/gemma_tokenizer_fixture.h"

namespace pimlet::test {

namespace {

GemmaTokenizer load_fixture() {
  std::random_device random;
  const auto path =
      std::filesystem::temp_directory_path() / ("pimlet-generation-" + std::to_string(random()) + "-tokenizer.json");
  {
    std::ofstream out(path, std::ios::binary);
    // The stream closes at the end of this block, so the file is complete before load reads it.
    out << gemma_tokenizer_fixture().dump();
  }
  GemmaTokenizer tokenizer = GemmaTokenizer::load(path.string());
  std::filesystem::remove(path);
  return tokenizer;
}

}  // namespace

const GemmaTokenizer& fixture_tokenizer() {
  // A function-local static: the fixture is loaded on the first call only, and C++ makes that
  // first initialisation thread-safe.
  static const GemmaTokenizer tokenizer = load_fixture();
  return tokenizer;
}

std::int32_t fixture_id(std::string_view piece) {
  const auto& ids = fixture_tokenizer().tables().piece_ids;
  const auto it = ids.find(piece);
  if (it == ids.end()) throw std::out_of_range("no fixture piece " + std::string(piece));
  return it->second;
}

// No lookup is needed: byte 0x41 gives 9 + 65 = 74.
std::int32_t fixture_byte(unsigned char byte) { return fixture_first_byte + byte; }

std::unique_ptr<GemmaPolicy> fixture_policy(double boost, std::vector<std::int32_t> bans) {
  std::vector<std::int32_t> rows;
  // The rows run from 0 to size() - 1.
  for (std::int32_t id = 0; id < fixture_tokenizer().size(); ++id) rows.push_back(id);
  std::vector<std::int32_t> tones;
  for (const char* piece : {"a", "b", "c", "d", "e"}) tones.push_back(fixture_id(piece));
  return std::make_unique<GemmaPolicy>(boost, std::move(rows), bans, std::move(tones));
}

std::shared_ptr<const llama::ActVocab> fixture_act_vocab() {
  static const std::shared_ptr<const llama::ActVocab> vocab = [] {
    const GemmaTokenizer::Tables& tables = fixture_tokenizer().tables();
    std::vector<std::string> raw;
    std::vector<bool> eog;
    for (std::size_t id = 0; id < tables.pieces.size(); ++id) {
      std::string piece = tables.pieces[id];
      if (tables.byte_values[id] >= 0) {
        // A byte token becomes the single byte it stands for, not its "<0x..>" name.
        piece.assign(1, static_cast<char>(tables.byte_values[id]));
      } else {
        for (std::size_t at = piece.find("▁"); at != std::string::npos; at = piece.find("▁", at + 1)) {
          // "▁" is three bytes in UTF-8, so three bytes are replaced by one space; "▁the" becomes
          // " the".
          piece.replace(at, 3, " ");
        }
      }
      raw.push_back(piece);
      eog.push_back(id == fixture_eos || id == fixture_turn_end);
    }
    return std::make_shared<const llama::ActVocab>(std::move(raw), eog);
  }();
  return vocab;
}

}  // namespace pimlet::test
