#pragma once

#include "speech/engine/ort_api.h"

namespace pimlet::pocket_tts {

// Adds the process-wide custom operator domain "pockettts" to the options, making it and its
// operator descriptors on the first call. Throws Ort::Exception when the runtime refuses.
void register_pocket_ops(Ort::SessionOptions& options);

// The domain with its operators in table order; made once by register_pocket_ops, never released.
OrtCustomOpDomain* make_pocket_op_domain();

}  // namespace pimlet::pocket_tts
