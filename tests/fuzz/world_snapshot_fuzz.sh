#!/usr/bin/env bash
# Builds the world snapshot fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: world_snapshot_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/world_corpus"
world=()
for f in entity_identity entity_labels entity_merge entity_run inventory normalized_entity pointing value_accessors word_classes world_facts \
  world_json world_view; do world+=("$root/game/world/$f.cpp"); done
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/world_snapshot_fuzz.cpp" "${world[@]}" \
  "$root/text/js_rule.cpp" "$root/text/js_string.cpp" "$root/text/js_json.cpp" "$root/text/json_parse.cpp" \
  "$root/text/thread_match_data.cpp" \
  $(pkg-config --cflags --libs libpcre2-16 libpcre2-8 icu-uc icu-i18n) -o "$out/world_snapshot_fuzz"
cp "$root"/tests/game/world/golden/rich_snapshot.json "$out/world_corpus/rich"
printf '{"companion":{"combatTarget":{"refId":"0x14"},"isInCombat":true},"focus":{"pointing":{"point":1}}}' \
  >"$out/world_corpus/combat"
printf '{"player":{"hands":{"left":{"grabbedItem":{"id":"a"}},"right":5}},"companionInventory":{"items":[{}]}}' \
  >"$out/world_corpus/hands"
"$out/world_snapshot_fuzz" -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/world-" "$out/world_corpus"
