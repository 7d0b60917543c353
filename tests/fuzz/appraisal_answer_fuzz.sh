#!/usr/bin/env bash
# Builds the appraisal answer fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: appraisal_answer_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/appraisal_answer_fuzz.cpp" "$root/memory/emotions/appraisal.cpp" \
  "$root/memory/emotions/emotion_levels.cpp" "$root/text/js_rule.cpp" "$root/text/js_string.cpp" \
  "$root/text/js_json.cpp" "$root/text/json_parse.cpp" "$root/text/thread_match_data.cpp" \
  $(pkg-config --cflags --libs libpcre2-16 libpcre2-8 icu-uc icu-i18n) -o "$out/appraisal_answer_fuzz"
# A few starting answers: fenced, cut off, flat, followed by prose, an array.
printf '```json\n{"emotions":{"fear":0.4,"anger":0.9},"trustDelta":0.01,"harm":false}\n```' >"$out/corpus/fenced"
printf '{"emotions":{"fear": 0.4,' >"$out/corpus/cut"
printf '{"curiosity":0.8,"harm":true} That is how he feels.' >"$out/corpus/prose"
printf '[{"emotion":"fear","value":0.9}]' >"$out/corpus/array"
"$out/appraisal_answer_fuzz" -max_total_time="$seconds" -max_len=20000 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
