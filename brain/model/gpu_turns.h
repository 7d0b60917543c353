#pragma once

#include <functional>
#include <memory>

struct llama_context;
struct llama_batch;

namespace pimlet::llama {

// Hooks around every model decode, so that the brain and the voice models take turns on the one
// graphics device: enter may block while voice work runs, leave lets voice work go on.
struct GpuTurns {
  std::function<void()> enter;
  std::function<void()> leave;
};

// Installs the pair process-wide; a pair with an empty hook removes any installed pair. A decode
// that is under way keeps the pair it entered with until its leave has run.
void install_gpu_turns(GpuTurns pair);

// The installed pair after its enter hook has run, or empty when none is installed (no lock then).
std::shared_ptr<const GpuTurns> take_gpu_turn();

// llama_decode inside one turn: enter before, leave after, whatever the decode returns.
int decode_in_turn(llama_context* context, const llama_batch& batch);

}  // namespace pimlet::llama
