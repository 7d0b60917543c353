#!/usr/bin/env bash
# Builds the sound-event model fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it over valid test models for a bounded time.
# Usage: yamnet_model_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz-yamnet}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/yamnet_model_fuzz.cpp" "$root/audio/yamnet/model_spec.cpp" "$root/platform/file_map.cpp" \
  -o "$out/yamnet_model_fuzz"
# Seeds: valid models written by the tests' own model builder (header-only FlatBuffers builder).
clang++ -std=c++20 -O1 -I"$root" "$root/tests/fuzz/yamnet_model_seeds.cpp" "$root/tests/support/sound_tflite_model.cpp" \
  -o "$out/yamnet_model_seeds"
"$out/yamnet_model_seeds" "$out/corpus"
"$out/yamnet_model_fuzz" -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
