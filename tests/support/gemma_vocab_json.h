#pragma once

// Turns the Gemma vocabulary GGUF of the set-up cache (tokens, token types, merges) into the
// tokenizer.json text that GemmaTokenizer reads, so tests and benchmarks can run the real
// 262,144-token vocabulary without a tokenizer.json file in the repository. Header only: the
// benchmarks include it too.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gguf.h>
#include <nlohmann/json.hpp>

namespace pimlet::test {

// The vocabulary GGUF, or an empty path when the set-up cache does not hold it.
inline std::filesystem::path gemma_vocab_gguf() {
  std::filesystem::path folder;
  if (const char* models = std::getenv("PIMLET_TEST_MODELS"); models != nullptr && *models != '\0') {
    folder = models;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    folder = std::filesystem::path(home) / ".cache/pimlet/models";
  }
  const auto file = folder / "ggml-vocab-gemma-4.gguf";
  std::error_code error;
  return std::filesystem::is_regular_file(file, error) ? file : std::filesystem::path();
}

// Written as text: building a 262,144-key JSON object first would double the cost.
inline std::string gemma_vocab_json(const std::filesystem::path& gguf_file) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  const std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_from_file(gguf_file.c_str(), params),
                                                                gguf_free);
  if (!ctx) throw std::runtime_error("cannot read " + gguf_file.string());
  const auto key = [&](const char* name) {
    const std::int64_t id = gguf_find_key(ctx.get(), name);
    if (id < 0) throw std::runtime_error(std::string("no ") + name);
    return id;
  };
  const std::int64_t tokens = key("tokenizer.ggml.tokens");
  const std::int64_t types = key("tokenizer.ggml.token_type");
  const std::int64_t merges = key("tokenizer.ggml.merges");
  const std::size_t n = gguf_get_arr_n(ctx.get(), tokens);
  const auto* type = static_cast<const std::int32_t*>(gguf_get_arr_data(ctx.get(), types));
  const auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };

  std::string vocab = "{", added = "[";
  for (std::size_t id = 0; id < n; ++id) {
    const std::string piece = quoted(gguf_get_arr_str(ctx.get(), tokens, id));
    vocab += (id ? "," : "") + piece + ":" + std::to_string(id);
    if (type[id] == 3 || type[id] == 4)  // control and user-defined tokens are the added tokens
      added += (added.size() > 1 ? ",{\"id\":" : "{\"id\":") + std::to_string(id) + ",\"content\":" + piece +
               ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
  }
  std::string merge_list = "[";
  for (std::size_t i = 0, count = gguf_get_arr_n(ctx.get(), merges); i < count; ++i) {
    const std::string merge = gguf_get_arr_str(ctx.get(), merges, i);  // "left right"
    const auto space = merge.find(' ');
    merge_list += (i ? ",[" : "[") + quoted(merge.substr(0, space)) + "," + quoted(merge.substr(space + 1)) + "]";
  }
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":)" + added + "]," +
         R"("normalizer":{"type":"Replace","pattern":{"String":" "},"content":"▁"},)"
         R"("pre_tokenizer":{"type":"Split","pattern":{"String":" "},"behavior":"MergedWithPrevious","invert":false},)"
         R"("post_processor":null,)"
         R"("decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},)"
         R"({"type":"ByteFallback"},{"type":"Fuse"}]},)"
         R"("model":{"type":"BPE","dropout":null,"unk_token":"<unk>","continuing_subword_prefix":null,)"
         R"("end_of_word_suffix":null,"fuse_unk":true,"byte_fallback":true,"ignore_merges":false,"vocab":)" +
         vocab + "},\"merges\":" + merge_list + "]}}";
}

}  // namespace pimlet::test
