#!/usr/bin/env bash
# Builds the game world fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: game_world_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/game_world_corpus"
sources=("$root"/game/scenes/world/*.cpp "$root"/game/actions/*.cpp "$root"/game/world/*.cpp "$root"/game/commands/*.cpp "$root"/memory/lexicon/*.cpp
  "$root"/text/*.cpp "$root"/platform/regular_file.cpp)
# The personality engine and its review are no part of the memory store the scene prompt reads.
for f in "$root"/memory/*.cpp; do case $(basename "$f") in trait_*|review_answers.cpp) ;; *) sources+=("$f") ;; esac; done
sources+=("$root/conversation/reply_rules.cpp")
. "$root/tests/fuzz/fuzz_objects.sh"
fuzz_link "$out/game_world_fuzz" "$root/tests/fuzz/game_world_fuzz.cpp" "${sources[@]}" \
  -- $(pkg-config --libs libpcre2-16 libpcre2-8 icu-uc icu-i18n)
cp "$root"/tests/game/world/golden/rich_snapshot.json "$out/game_world_corpus/rich"
printf '{"scene":{"cellId":"crypt"},"puzzles":{"warden":{"progress":"1"}},"focus":{"rayHit":null,"lookTarget":{"id":"a","tags":["readable"]}}}' \
  >"$out/game_world_corpus/crypt"
printf '{"objects":{"nearby":[{"id":"p","tags":["plate"],"position":{"x":1}},{"id":"p","distance":"x"}]},"actors":{"nearby":[{"id":"w","kind":"actor","isHostile":true,"level":"3"}]}}' \
  >"$out/game_world_corpus/lists"
printf '{"gameId":"pimlet_web","companion":{"position":{"x":0,"y":0,"z":0}},"objects":{"nearby":[{"id":"m","name":"Moon Plate","tags":["plate","wolf"],"position":{"x":5,"y":0,"z":0}},{"id":"c","name":"Chest","kind":"container"},{"id":"e","tags":["exit"]}]},"focus":{"lookTarget":{"id":"c"}}}' \
  >"$out/game_world_corpus/steps"
"$out/game_world_fuzz" -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/game-world-" "$out/game_world_corpus"
