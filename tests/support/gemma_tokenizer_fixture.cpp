/*
 * Builds a tokenizer.json document in memory. Each piece's position in the list fixes its id, and
 * each merge's joined piece is appended when not already present. The first eight pieces also
 * become the added tokens, and the normalizer, pre-tokenizer, decoder and model settings are
 * fixed.
 */
#include "tests/support/gemma_tokenizer_fixture.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace pimlet::test {

nlohmann::ordered_json gemma_tokenizer_fixture() {
  using ojson = nlohmann::ordered_json;
  std::vector<std::string> pieces = {
      "<pad>", "<eos>", "<bos>", "<unk>", "<|turn>", "<turn|>", "<x>", "<x>y", "<not_a_special_token>"};
  // Only the first eight pieces are specials; "<not_a_special_token>" at id 8 stays an ordinary
  // vocabulary piece.
  const std::size_t specials = 8;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // Two upper-case hex digits per byte, giving "<0x00>" through "<0xFF>" at ids 9 to 264.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    pieces.emplace_back(name);
  }
  // 0x21 through 0x7E: every printable ASCII character except the space, which the normalizer
  // replaces with "▁".
  for (char c = 0x21; c < 0x7F; ++c) pieces.emplace_back(1, c);
  for (const char* extra : {"▁", "\t", "\n", "é", "日", "本"}) pieces.emplace_back(extra);
  const std::vector<std::pair<std::string, std::string>> merges = {{"▁", "▁"},           {"a", "a"},   {"t", "h"},
                                                                   {"th", "e"},          {"▁", "the"}, {"aa", "a"},
                                                                   {"<0xF0>", "<0x9F>"}, {"h", "e"},   {"t", "he"}};
  for (const auto& [left, right] : merges) {
    const std::string joined = left + right;
    bool known = false;
    for (const auto& p : pieces) known = known || p == joined;
    // Joined pieces come after every base piece, in merge order. "th"+"e" adds "the", while
    // "t"+"he" gives "the" again, which is found, so it is not added twice.
    if (!known) pieces.push_back(joined);
  }

  ojson vocab = ojson::object();
  // A piece's id is its index in pieces.
  for (std::size_t id = 0; id < pieces.size(); ++id) vocab[pieces[id]] = id;
  ojson merge_list = ojson::array();
  for (const auto& [left, right] : merges) merge_list.push_back({left, right});
  ojson added = ojson::array();
  for (std::size_t id = 0; id < specials; ++id)
    added.push_back({{"id", id},
                     {"content", pieces[id]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});

  ojson doc = ojson::object();
  doc["version"] = "1.0";
  doc["truncation"] = nullptr;
  doc["padding"] = nullptr;
  doc["added_tokens"] = added;
  doc["normalizer"] = ojson::parse(R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})");
  doc["pre_tokenizer"] =
      ojson::parse(R"({"type":"Split","pattern":{"String":" "},"behavior":"MergedWithPrevious","invert":false})");
  doc["post_processor"] = nullptr;
  doc["decoder"] =
      ojson::parse(R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},)"
                   R"({"type":"ByteFallback"},{"type":"Fuse"}]})");
  doc["model"] = {{"type", "BPE"},
                  {"dropout", nullptr},
                  {"unk_token", "<unk>"},
                  {"continuing_subword_prefix", nullptr},
                  {"end_of_word_suffix", nullptr},
                  {"fuse_unk", true},
                  {"byte_fallback", true},
                  {"ignore_merges", false},
                  {"vocab", vocab},
                  {"merges", merge_list}};
  return doc;
}

}  // namespace pimlet::test
