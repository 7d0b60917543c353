// Per-turn cost of the picture words on a full collection (100 stored pictures): the prompt section and
// the spoken-command check run on every human turn, and images.json is written after every change.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "life/picture_store.h"

namespace {

using namespace pimlet;

// The turns mix picture commands, picture questions and turns without picture words; the
// benchmarks cycle through them.
constexpr std::array<std::u16string_view, 10> kTurns{u"What pictures do you have?",
                                                     u"Compare picture 2 and picture 5",
                                                     u"Do you like the painting of the lighthouse?",
                                                     u"Is i3 the same as picture three?",
                                                     u"How are you today?",
                                                     u"Hey Pimlet, please show picture 42, please!",
                                                     u"put the beach picture up",
                                                     u"take the picture down",
                                                     u"show the picture",
                                                     u"tell me a story about the sea"};

// Rows run from seq 1 to 100, and every seventh row is pending, fourteen in all. The subject is
// chosen by seq % 5; for example, seq 7 gives "A photo of a cat number 7" and is pending. Only row
// 50 is displayed, and nextSeq 101 follows the last row.
PictureStore full_store(std::size_t description_units) {
  static constexpr std::array<const char*, 5> kSubjects{"beach", "lighthouse painting", "cat", "mountain", "city"};
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (int seq = 1; seq <= 100; ++seq) {
    rows.push_back({{"seq", seq},
                    {"mime", "image/png"},
                    {"status", seq % 7 == 0 ? "pending" : "ready"},
                    {"summary", std::string("A photo of a ") + kSubjects[seq % kSubjects.size()] + " number " +
                                    std::to_string(seq)},
                    {"description", std::string(description_units, 'd')},
                    {"created", 1700000000000.0 + seq},
                    {"bytes", 100000},
                    {"displayed", seq == 50}});
  }
  return PictureStore::load({}, nlohmann::ordered_json{{"nextSeq", 101}, {"rows", rows}}.dump());
}

void BM_PromptSections(benchmark::State& state) {
  // Descriptions of 1000 characters, enough to show any cost of carrying them through per-turn
  // work.
  const PictureStore store = full_store(1000);
  std::size_t turn = 0;
  for (auto _ : state) {
    // Each iteration takes the next turn in round-robin order.
    benchmark::DoNotOptimize(store.prompt_sections(kTurns[turn++ % kTurns.size()]));
  }
}
BENCHMARK(BM_PromptSections);

void BM_ParseSpokenCommand(benchmark::State& state) {
  const PictureStore store = full_store(1000);
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.parse_spoken_command(kTurns[turn++ % kTurns.size()]));
  }
}
BENCHMARK(BM_ParseSpokenCommand);

void BM_ImagesJson(benchmark::State& state) {
  // 4000-character descriptions give 100 × 4000 = 400,000 description characters to serialize per
  // call.
  const PictureStore store = full_store(4000);
  for (auto _ : state) benchmark::DoNotOptimize(store.to_json());
}
BENCHMARK(BM_ImagesJson);

}  // namespace
