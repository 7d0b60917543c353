#!/usr/bin/env bash
# Builds the voice state blob fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: speech_state_blob_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
CACHE="${PIMLET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pimlet}"
# shellcheck disable=SC1091
. "$CACHE/paths.env"
mkdir -p "$out/corpus"
# The state set only needs the runtime's headers here: load never calls into the runtime.
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  -I"$PIMLET_ORT_PREFIX/include" "$root/tests/fuzz/speech_state_blob_fuzz.cpp" "$root/speech/engine/state_set.cpp" \
  -o "$out/speech_state_blob_fuzz"
printf '\x00\x00' >"$out/corpus/whole"
printf '\x00\x01\x00\x00\x07' >"$out/corpus/cut-and-patch"
"$out/speech_state_blob_fuzz" -max_total_time="$seconds" -max_len=256 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
