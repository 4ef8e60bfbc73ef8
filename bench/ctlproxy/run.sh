#!/usr/bin/env bash
# The controller proxy benchmark (native, optimised build). Starts the test
# controller on a Unix-domain socket (and, for the direct runs, on loopback
# TCP too) and quillon-ctlproxy in front of the Unix socket, then measures the
# same load generator against the controller directly and through the
# proxy, alternating the runs so that other work on the machine hits all of
# them alike; the best run of each is reported. "Direct" is the client on
# the same transport as through the proxy (TCP); the client on the Unix
# socket itself is shown beside it. Also streams 1 GiB through a fresh proxy
# and reports that proxy's peak resident memory.
#
#   bash bench/ctlproxy/run.sh [rounds] [seconds-per-run]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
rounds="${1:-3}"
seconds="${2:-2}"

cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target quillon-testctl quillon-ctlproxy quillon-loadgen >/dev/null
bin="$here/build/bench"
loadgen="$bin/bench/ctlproxy/quillon-loadgen"

work="$(mktemp -d)"
sock="$work/ctl.sock"
secret="bench-secret-0123456789"
port=$((20000 + RANDOM % 20000))
ctl_port=$((port + 1))
ctl_pid="" proxy_pid=""
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null && wait "$ctl_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/tools/testctl/quillon-testctl" "$sock" "127.0.0.1:$ctl_port" 2>/dev/null &
ctl_pid=$!
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
start_proxy() {
  : >"$work/proxy.log"
  QUILLON_CTLPROXY_SECRET="$secret" "$bin/tools/ctlproxy-runner/quillon-ctlproxy" \
    --listen "127.0.0.1:$port" --upstream "$sock" 2>"$work/proxy.log" &
  proxy_pid=$!
  for _ in $(seq 50); do grep -q listening "$work/proxy.log" 2>/dev/null && break; sleep 0.1; done
}
start_proxy

auth="Authorization: Bearer $secret"
field() { sed -E "s/.*\"$1\":([0-9.]+).*/\1/" <<<"$2"; }

echo "| body | connections | direct req/s (TCP) | proxied req/s | proxied / direct | proxy CPU µs/request | direct req/s (Unix socket) |"
echo "|---|---|---|---|---|---|---|"
for body in ${BENCH_BODIES:-small 1MiB}; do
  if [ "$body" = small ]; then path=/small; else path=/bytes/1048576; fi
  for conns in 1 16 128; do
    best_direct=0 best_proxy=0 best_unix=0 cpu_total=0 req_total=0
    for _ in $(seq "$rounds"); do
      u=$("$loadgen" --unix "$sock" --path "$path" --conns "$conns" --seconds "$seconds" --header "$auth")
      d=$("$loadgen" --tcp "127.0.0.1:$ctl_port" --path "$path" --conns "$conns" --seconds "$seconds" --header "$auth")
      p=$("$loadgen" --tcp "127.0.0.1:$port" --path "$path" --conns "$conns" --seconds "$seconds" --header "$auth" --pid "$proxy_pid")
      [ "$(field errors "$d")" = 0 ] && [ "$(field errors "$p")" = 0 ] || { echo "errors: $d $p" >&2; exit 1; }
      best_unix=$(awk -v a="$best_unix" -v b="$(field rps "$u")" 'BEGIN{print (b>a)?b:a}')
      best_direct=$(awk -v a="$best_direct" -v b="$(field rps "$d")" 'BEGIN{print (b>a)?b:a}')
      best_proxy=$(awk -v a="$best_proxy" -v b="$(field rps "$p")" 'BEGIN{print (b>a)?b:a}')
      cpu_total=$(awk -v a="$cpu_total" -v b="$(field cpuSeconds "$p")" 'BEGIN{print a+b}')
      req_total=$((req_total + $(field requests "$p")))
    done
    awk -v b="$body" -v c="$conns" -v d="$best_direct" -v p="$best_proxy" -v cpu="$cpu_total" -v n="$req_total" \
      -v u="$best_unix" 'BEGIN{printf "| %s | %d | %.0f | %.0f | %.0f%% | %.1f | %.0f |\n", b, c, d, p, 100*p/d, 1e6*cpu/n, u}'
  done
done

# 1 GiB through a fresh proxy in one response: its peak resident memory.
kill "$proxy_pid" && wait "$proxy_pid" 2>/dev/null || true
start_proxy
g=$("$loadgen" --tcp "127.0.0.1:$port" --path /bytes/1073741824 --conns 1 --seconds 120 --requests 1 --header "$auth")
[ "$(field bodyBytes "$g")" = 1073741824 ] || { echo "1 GiB download failed: $g" >&2; exit 1; }
hwm=$(awk '/VmHWM/{print $2}' "/proc/$proxy_pid/status")
awk -v s="$(field seconds "$g")" -v h="$hwm" \
  'BEGIN{printf "\n1 GiB streamed through the proxy in %.2f s (%.0f MiB/s); proxy peak resident memory %.1f MiB\n", s, 1024/s, h/1024}'
