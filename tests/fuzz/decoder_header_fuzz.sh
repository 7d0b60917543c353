#!/usr/bin/env bash
# Builds the ear decoder header fuzz target with clang's libFuzzer and runs it for a bounded time.
# Usage: decoder_header_fuzz.sh [seconds] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root/tests/fuzz/decoder_header_fuzz.cpp" "$root/ear/engine/decoder_header.cpp" \
  "$root/ear/engine/mapped_file.cpp" "$root/ear/engine/utf16_text.cpp" "$root/platform/file_map.cpp" \
  -o "$out/decoder_header_fuzz"
# Starting headers: a key of each kind, arrays of strings and numbers, two tensors.
python3 - "$out/corpus" <<'PY'
import struct, sys
def s(t): return struct.pack('<Q', len(t)) + t
kv = s(b'pimlet.format') + struct.pack('<I', 8) + s(b'bf16')
kv += s(b'tokens') + struct.pack('<IIQ', 9, 8, 2) + s(b'a') + s(b'bc')
kv += s(b'ids') + struct.pack('<IIQ', 9, 5, 3) + b'\0' * 12
kv += s(b'flag') + struct.pack('<I', 7) + b'\1'
tensors = s(b'token_embd.weight') + struct.pack('<IQQIQ', 2, 64, 8, 30, 0)
tensors += s(b'output.weight') + struct.pack('<IQQQIQ', 3, 64, 8, 1, 64, 4096)
open(sys.argv[1] + '/header', 'wb').write(b'GGUF' + struct.pack('<IQQ', 3, 2, 4) + kv + tensors)
open(sys.argv[1] + '/short', 'wb').write(b'GGUF\x02\0\0\0')
PY
"$out/decoder_header_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
