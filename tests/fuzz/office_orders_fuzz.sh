#!/usr/bin/env bash
# Builds the office order fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: office_orders_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/office_orders_fuzz.cpp" "$root"/game/scenes/office/*.cpp "$root/text/js_rule.cpp" \
  "$root/text/js_string.cpp" "$root/text/js_json.cpp" "$root/text/thread_match_data.cpp" \
  $(pkg-config --cflags --libs libpcre2-16 libpcre2-8 icu-uc icu-i18n) -o "$out/office_orders_fuzz"
# A few starting orders: a wait with a follow-up, clauses, an escape, spoken codes and a question.
printf '\x20wait until the patrol passes, then go to row two bee and hide' >"$out/corpus/wait"
printf '\x05Okay pimlet, go to 2b. hide. stop right there!' >"$out/corpus/clauses"
printf '\x10Escape! escape now' >"$out/corpus/escape"
printf '\x41cubicle three dee run there now' >"$out/corpus/code"
printf '\x02What did you see? Are they here? jam the printer' >"$out/corpus/question"
"$out/office_orders_fuzz" -max_total_time="$seconds" -max_len=4000 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
