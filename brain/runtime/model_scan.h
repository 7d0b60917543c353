#pragma once

// Which files of a models folder the brain loads: the one target GGUF, the vision projector and
// tokenizer.json.

#include <filesystem>
#include <string>

namespace pimlet::llama {

struct ModelFiles {
  std::filesystem::path target;     // the target GGUF
  std::filesystem::path projector;  // the lowest-named "mmproj-*.gguf" beside it; empty when none
  std::string tokenizer;            // tokenizer.json beside it, else "PIMLET_GEMMA_TOKENIZER"
};

// model_dir is a folder or the path of one ".gguf" file (which is then the target whatever its folder
// holds). Only regular files named "*.gguf" (exactly that case) are seen; "mmproj-*" files are projectors,
// "mtp-*" files are skipped, every other one is a target. Throws std::invalid_argument "Gemma model
// directory not found: ", "Gemma model directory needs exactly one target GGUF (neither mmproj-* nor
// mtp-*): " (both + model_dir) or "Gemma tokenizer.json not found beside the GGUF; set
// PIMLET_GEMMA_TOKENIZER", and std::filesystem::filesystem_error "status",
// "directory_iterator::directory_iterator" or "directory_entry::status".
ModelFiles scan_model_files(const std::string& model_dir);

}  // namespace pimlet::llama
