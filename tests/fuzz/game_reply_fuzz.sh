#!/usr/bin/env bash
# Builds the game reply fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: game_reply_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/game_reply_fuzz.cpp" "$root/game/host/game_reply.cpp" "$root/conversation/reply_head.cpp" \
  "$root/conversation/reply_rules.cpp" "$root/text/native_rules.cpp" "$root/text/js_rule.cpp" \
  "$root/text/js_string.cpp" "$root/text/thread_match_data.cpp" \
  $(pkg-config --cflags --libs libpcre2-16 libpcre2-8 icu-uc icu-i18n) -o "$out/game_reply_fuzz"
# A few starting replies: the canonical form, a mood word inline, split semicolons, a bare digit speech.
printf '\x01\xe2\x91\xa0\nACT:F:player\nSAY: Coming!' >"$out/corpus/plain"
printf '\x03happy: ACT:F:player SAY: On my way ACT:N:-' >"$out/corpus/inline"
printf '\x02ACT:G:o12:{"a":"x;y"};ACT:S:-\n\xe2\x91\xa1 Right behind you A' >"$out/corpus/semicolons"
printf '\x05\xe2\x91\xa1 fine. ing_time_limit_reached.\n:N: bull**' >"$out/corpus/speech"
"$out/game_reply_fuzz" -max_total_time="$seconds" -max_len=4000 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
