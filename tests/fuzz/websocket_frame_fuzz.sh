#!/usr/bin/env bash
# Builds the WebSocket frame fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: websocket_frame_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/websocket_frame_fuzz.cpp" "$root/transport/websocket_frame.cpp" "$root/transport/page_path.cpp" \
  "$root/transport/safe_segment.cpp" -o "$out/websocket_frame_fuzz"
# A few well-formed and broken frames to start from: a masked text, a message in two fragments with
# a ping between them, a 16-bit length, an unmasked frame.
printf '\x81\x85\x01\x02\x03\x04\x69\x67\x6f\x68\x6e' >"$out/corpus/text"
printf '\x01\x83\x00\x00\x00\x00caf\x89\x80\x00\x00\x00\x00\x80\x82\x00\x00\x00\x00\xc3\xa9' >"$out/corpus/fragments"
{ printf '\x82\xfe\x00\x80\x00\x00\x00\x00'; head -c 128 /dev/zero; } >"$out/corpus/binary"
printf '\x81\x05hello' >"$out/corpus/unmasked"
"$out/websocket_frame_fuzz" -max_total_time="$seconds" -max_len=140000 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
