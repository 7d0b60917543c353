#pragma once

// The voice model files in a temporary folder, as the host finds them: the set-up's random-weight ear
// (only "decoder.gguf" of the two decoders), the random SmartTurn network, a generated sound model
// and a class map of 521 rows.

#include "app/model_files.h"
#include "tests/support/ear_files.h"

namespace pimlet::test {

struct VoiceFolder {
  VoiceFolder();

  EarTempDir dir;
  win::VoiceFiles files;
};

}  // namespace pimlet::test
