#!/usr/bin/env bash
# Requests per second of the loopback server with wrk (Debian package "wrk"): GET /health and GET of a
# 1 MB static file. Every response closes its connection, so each request is a new connection.
# Usage: bench/transport_wrk.sh [build dir] [seconds per run] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
seconds=${2:-10}
connections=${3:-8}  # the server keeps at most 9 connections
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
web=$(mktemp -d)
out=$(mktemp)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$web" "$out"
}
trap cleanup EXIT
printf '<h1>bench</h1>' >"$web/index.html"
head -c 1048576 /dev/urandom >"$web/one-megabyte.bin"
"$build/bench/transport_bench" --serve "$web" $((2 * seconds + 10)) >"$out" 2>/dev/null &
server=$!
for _ in $(seq 50); do grep -q '^port ' "$out" && break; sleep 0.1; done
port=$(sed -n 's/^port //p' "$out")
[ -n "$port" ] || { echo "the server did not start" >&2; exit 1; }
for path in /health /one-megabyte.bin; do
  echo "== GET $path ($connections connections, ${seconds}s)"
  wrk -t2 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port$path"
done
