// Writes the seed corpus of the sound-event model fuzz target: valid test models of two seeds.
// Usage: yamnet_model_seeds FOLDER
#include <string>

#include "tests/support/sound_tflite_model.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace t = pimlet::test;
  const std::string folder = argv[1];
  t::write_bytes(folder + "/small-1.tflite", t::serialize(t::sound_test_model(t::small_sound_widths(), 1)));
  t::write_bytes(folder + "/small-2.tflite", t::serialize(t::sound_test_model(t::small_sound_widths(), 2)));
  return 0;
}
