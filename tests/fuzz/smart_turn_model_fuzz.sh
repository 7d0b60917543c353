#!/usr/bin/env bash
# Builds the SmartTurn model reader fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: smart_turn_model_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/smart_turn_corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/smart_turn_model_fuzz.cpp" "$root/voice/smart_turn/onnx_reader.cpp" \
  -o "$out/smart_turn_model_fuzz"
# Starting files: a model with one graph and one float initializer (packed dims), the same with
# separate dims and an unknown fixed-size field, and a bare graph with a group.
printf '\x08\x08\x3a\x1d\x2a\x1b\x0a\x02\x01\x02\x10\x01\x42\x01\x77\x4a\x08\x00\x00\x80\x3f\x00\x00\x00\x40\x12\x01\x67' \
  >"$out/smart_turn_corpus/packed"
printf '\x3a\x1e\x2a\x1c\x08\x02\x10\x01\x1d\x01\x02\x03\x04\x42\x01\x62\x4a\x08\x00\x00\x80\x3f\x00\x00\x00\x40\x99\x01\x05' \
  >"$out/smart_turn_corpus/separate"
printf '\x3a\x04\x2b\x08\x01\x2c' >"$out/smart_turn_corpus/group"
"$out/smart_turn_model_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/smart_turn_corpus"
