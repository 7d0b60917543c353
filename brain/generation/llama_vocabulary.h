#pragma once

#include <memory>

#include "brain/generation/action_grammar.h"

struct llama_vocab;

namespace pimlet::llama {

// The action grammar's pieces of a llama vocabulary: built once per vocabulary and shared while any
// grammar holds them (the cache keeps only a weak reference, so an idle process lets them go).
std::shared_ptr<const ActVocab> llama_act_vocab(const llama_vocab* vocab);

}  // namespace pimlet::llama
