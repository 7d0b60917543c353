#pragma once

// Owns a llama_batch from llama_batch_init and frees it on every path out of the scope.

#include <llama.h>

namespace pimlet::llama {

struct BatchGuard {
  llama_batch batch;

  explicit BatchGuard(llama_batch made) : batch(made) {}
  ~BatchGuard() { llama_batch_free(batch); }
  BatchGuard(const BatchGuard&) = delete;
  BatchGuard& operator=(const BatchGuard&) = delete;
};

}  // namespace pimlet::llama
