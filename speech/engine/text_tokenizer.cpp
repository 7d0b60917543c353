/*
 * Loads a sentencepiece model once and uses it to turn each prepared sentence into a batch-of-one
 * tensor of int64 token ids.
 */
#include "speech/engine/text_tokenizer.h"

#include <sentencepiece_processor.h>

#include <stdexcept>
#include <vector>

namespace pimlet::pocket_tts {

TokenizerHandle load_text_tokenizer(const std::string& path) {
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  const auto status = processor->Load(path);
  if (!status.ok()) throw std::runtime_error("Failed to load tokenizer: " + status.ToString());
  return processor;
}

Int64Tensor tokenize_text(const sentencepiece::SentencePieceProcessor& tokenizer, std::string_view text) {
  std::vector<int> ids;
  (void)tokenizer.Encode(text, &ids);
  Int64Tensor tensor;
  tensor.shape = {1, static_cast<std::int64_t>(ids.size())};
  // Each int id is widened to int64 as it is copied.
  tensor.data.assign(ids.begin(), ids.end());
  return tensor;
}

}  // namespace pimlet::pocket_tts
