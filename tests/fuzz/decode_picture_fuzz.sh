#!/usr/bin/env bash
# Builds the picture-decoding fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it over a seed corpus of small pictures of every format for a bounded
# time. Usage: decode_picture_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz-pictures}
mkdir -p "$out/corpus"
libs=$(pkg-config --cflags --libs libpng libjpeg libwebp libwebpdemux libtiff-4 libheif gdk-pixbuf-2.0)
# shellcheck disable=SC2086
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/decode_picture_fuzz.cpp" "$root/brain/runtime/picture_decode.cpp" \
  "$root"/platform/image_decode*.cpp $libs -lgif -o "$out/decode_picture_fuzz"

# Seeds: small pictures of every format and variant, written by the tests' own picture writers.
clang++ -std=c++20 -O1 -I"$root" "$root/tests/fuzz/decode_picture_seeds.cpp" $libs -lgif -o "$out/decode_picture_seeds"
"$out/decode_picture_seeds" "$out/corpus"
"$out/decode_picture_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
