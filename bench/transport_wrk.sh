#!/usr/bin/env bash
# Requests per second of the loopback server and of nginx under the same wrk load (Debian packages
# "wrk" and "nginx"): GET of a small page and of a 1 MB static file. nginx runs one worker on the same
# files with keep-alive off, so, as with ours, each request is a new connection. The runs alternate
# between the two servers, round after round, and the medians are compared.
# Usage: bench/transport_wrk.sh [build dir] [seconds per run] [connections] [rounds]
# SERVER_CPUS and CLIENT_CPUS (taskset lists, default 2,3 and 4,5) keep the servers and wrk apart.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
seconds=${2:-5}
connections=${3:-8}  # the server keeps at most 9 connections
rounds=${4:-3}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "$tool is not installed (apt-get install wrk nginx)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
web=$work/web
mkdir -p "$web" "$work/nginx"
ours_pid=
nginx_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
printf '<h1>bench</h1>' >"$web/index.html"
head -c 1048576 /dev/urandom >"$web/one-megabyte.bin"

runs=$((rounds * 2 * 2))
taskset -c "$server_cpus" "$build/bench/transport_bench" --serve "$web" $((runs * (seconds + 2) + 30)) \
  >"$work/ours.out" 2>/dev/null &
ours_pid=$!
for _ in $(seq 50); do grep -q '^port ' "$work/ours.out" && break; sleep 0.1; done
ours_port=$(sed -n 's/^port //p' "$work/ours.out")
[ -n "$ours_port" ] || { echo "the server did not start" >&2; exit 1; }

# nginx: one worker process, no master, the same folder, no keep-alive, nothing logged per request.
nginx_port=
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 30000))
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $web; }
}
CONF
  taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/start.log" &
  nginx_pid=$!
  for _ in $(seq 30); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { nginx_port=$port; break; }
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$nginx_port" ] && break
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_port" ] || { echo "nginx did not start:" >&2; cat "$work/nginx/start.log" "$work/nginx/error.log" >&2 2>/dev/null; exit 1; }

# CPU time a process has used, in clock ticks (user + system).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# One wrk run against a server process: prints "requests-per-second p99-ms server-cpu-us-per-request".
measure() {
  local before after
  before=$(cpu_ticks "$2")
  taskset -c "$client_cpus" wrk -t2 -c"$connections" -d"${seconds}s" --latency "$1" >"$work/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
                  ms = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v }
    /Non-2xx|Socket errors/ { errors = errors " " $0 }
    END { printf "%s %s %.1f\n", rps, ms, (rps > 0 ? ticks / hz * 1e6 / (rps * s) : 0)
          if (errors != "") print "wrk:" errors > "/dev/stderr" }
  ' "$work/wrk.out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for path in /index.html /one-megabyte.bin; do
  for server in ours nginx; do : >"$work/$server.rps"; : >"$work/$server.p99"; : >"$work/$server.cpu"; done
  for round in $(seq "$rounds"); do
    for server in ours nginx; do
      port=$ours_port; pid=$ours_pid
      [ "$server" = nginx ] && port=$nginx_port && pid=$nginx_pid
      read -r rps p99 cpu < <(measure "http://127.0.0.1:$port$path" "$pid")
      echo "$rps" >>"$work/$server.rps"
      echo "$p99" >>"$work/$server.p99"
      echo "$cpu" >>"$work/$server.cpu"
      printf '  round %d %-5s GET %-17s %10.0f requests/s  p99 %6.2f ms  server CPU %7.1f us/request\n' \
        "$round" "$server" "$path" "$rps" "$p99" "$cpu"
    done
  done
  awk -v path="$path" -v c="$connections" \
    -v o="$(median <"$work/ours.rps")" -v n="$(median <"$work/nginx.rps")" \
    -v op="$(median <"$work/ours.p99")" -v np="$(median <"$work/nginx.p99")" \
    -v oc="$(median <"$work/ours.cpu")" -v nc="$(median <"$work/nginx.cpu")" 'BEGIN {
    printf "== GET %s, %d connections, medians: ours %.0f/s, nginx %.0f/s, throughput %.2fx nginx; p99 %.2f vs %.2f ms; server CPU %.1f vs %.1f us/request\n",
      path, c, o, n, o / n, op, np, oc, nc }'
done
