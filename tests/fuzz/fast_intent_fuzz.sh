#!/usr/bin/env bash
# Builds the fast intent fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: fast_intent_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/fast_intent_corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/fast_intent_fuzz.cpp" "$root"/game/commands/*.cpp "$root"/memory/lexicon/*_lexicon.cpp \
  "$root/memory/lexicon/utterance_matchers.cpp" \
  "$root/text/js_rule.cpp" "$root/text/js_string.cpp" "$root/text/js_json.cpp" "$root/text/thread_match_data.cpp" \
  $(pkg-config --cflags --libs libpcre2-16 libpcre2-8 icu-uc icu-i18n) -o "$out/fast_intent_fuzz"
printf "I'm scared, attack it!" >"$out/fast_intent_corpus/bid"
printf 'when I whistle, attack the wolf' >"$out/fast_intent_corpus/plan"
printf 'hey pimlet could you please give me two apples you re carrying' >"$out/fast_intent_corpus/give"
printf 'go to the apple and eat it. then lead the way to glory!' >"$out/fast_intent_corpus/eat"
"$out/fast_intent_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/fast-intent-" "$out/fast_intent_corpus"
