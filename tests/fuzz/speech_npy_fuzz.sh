#!/usr/bin/env bash
# Builds the speech ".npy" fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: speech_npy_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/speech_npy_fuzz.cpp" "$root/speech/engine/model_files.cpp" "$root/platform/file_map.cpp" \
  -o "$out/speech_npy_fuzz"
# Starting files: version 1 and 2 headers with a small array each.
printf '\x93NUMPY\x01\x00\x36\x00{"descr": "<f4", "fortran_order": False, "shape": (2, 1), }\n\x00\x00\x80\x3f\x00\x00\x00\x40' >"$out/corpus/v1"
printf "\x93NUMPY\x02\x00\x2c\x00\x00\x00{'descr': '<f4', 'shape': (1,), }          \n\x00\x00\x80\x3f" >"$out/corpus/v2"
"$out/speech_npy_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
