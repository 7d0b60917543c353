#!/usr/bin/env bash
# Builds the HTTP request fuzz target with clang's libFuzzer (Debian packages clang and
# libclang-rt-14-dev) and runs it for a bounded time. Usage: http_request_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/http_request_fuzz.cpp" "$root/transport/http_request.cpp" "$root/transport/page_path.cpp" \
  "$root/transport/safe_segment.cpp" "$root/transport/mime_type.cpp" -o "$out/http_request_fuzz"
# A few well-formed and broken requests to start from.
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:8791\r\n\r\n' >"$out/corpus/get"
printf 'POST /api/images HTTP/1.1\r\nHost: 127.0.0.1:8791\r\nOrigin: http://127.0.0.1:8791\r\nContent-Length: 4\r\n\r\nabcd' >"$out/corpus/post"
printf 'GET /sub/con.txt?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8791\r\nHost: x\r\n\r\n' >"$out/corpus/dup"
printf 'GET /api/game/x?y HTTP/1.1\r\nhost: 127.0.0.1:8791\r\ntransfer-encoding: chunked\r\n\r\n' >"$out/corpus/te"
"$out/http_request_fuzz" -max_total_time="$seconds" -max_len=20000 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
