#!/usr/bin/env bash
# Builds the transcript text fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: transcript_text_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/transcript_text_fuzz.cpp" "$root/ear/turn/utterance_ending.cpp" \
  "$root/ear/turn/transcript_normalization.cpp" "$root/ear/turn/transcript_alignment.cpp" \
  -o "$out/transcript_text_fuzz"
# A few starting pairs: an overlap, a contraction, a rolling tail, repeated words and odd white space.
printf '\x00\x00\x13I want to go to thego to the park please' >"$out/corpus/overlap"
printf '\x00\x00\x16we are gonna go to thegoing to go to the park' >"$out/corpus/contraction"
printf '\x08\x00\x43after a very long lunch with all the family so we went to the harbThen we went to the harbour today' >"$out/corpus/rolling"
printf '\x02\x00\x05no, no, no\xc2\xa0\xe3\x80\x80Um, speaker: I came bag..' >"$out/corpus/passes"
"$out/transcript_text_fuzz" -max_total_time="$seconds" -max_len=70000 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
