#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "speech/engine/tensor.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace pimlet::pocket_tts {

using TokenizerHandle = std::unique_ptr<sentencepiece::SentencePieceProcessor>;

// A sentencepiece processor loaded from the model file at `path`; throws "Failed to load tokenizer: "
// followed by sentencepiece's status text.
TokenizerHandle load_text_tokenizer(const std::string& path);

// The processor's ids for a prepared sentence as a [1, n] tensor, each widened to 64 bits. A failed
// encoding gives whatever ids it produced (none): the status is not examined.
Int64Tensor tokenize_text(const sentencepiece::SentencePieceProcessor& tokenizer, std::string_view text);

}  // namespace pimlet::pocket_tts
