#!/usr/bin/env bash
# Prints the project's performance figures in one run:
#  - decoding an "up" request with 400,000 local ranges (median), and the
#    same request end to end over the control socket;
#  - "status" round trips per second, on one connection and on 64 at once;
#  - resident memory of the idle Linux helper, and its peak and settled
#    memory under 100 clients each sending a 16 MiB line;
#  - the AmneziaWG device against wireguard-go, when its script is there;
#  - the helper's "awg" tunnel against two wireguard-go peers, and the time
#    from "up" to the first handshake.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j"$(nproc)" >/dev/null

echo "== control channel"
build/linux/desktop/helper/control_bench --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median|Benchmark|---' || true
echo "(goals for the 400,000-range request: decode under 50 ms, round trip under 40 ms)"

echo "== TLS handshakes of our client against OpenSSL's server (X25519, and the hybrid X25519MLKEM768)"
build/linux/desktop/tls13/tls13_handshake_bench --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median|Benchmark|---' || true
echo "(client: our side's time alone; whole: with the server's part. The hybrid's extra cost is the"
echo " client row's difference: an ML-KEM-768 key pair and a decapsulation per handshake)"

echo "== helper memory under 100 clients sending 16 MiB lines"
python3 scripts/bench-memory.py build/linux/desktop/helper/host/helper

echo "== idle helper"
dir=$(mktemp -d)
ProgramData="$dir" build/linux/desktop/helper/host/helper 2>/dev/null &
pid=$!
for _ in $(seq 50); do [ -S "$dir/Orlinq/helper.sock" ] && break; sleep 0.1; done
sleep 1
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
kill -TERM $pid
wait $pid || true
rm -rf "$dir"
awk -v kb="$rss" 'BEGIN { printf "idle helper resident memory: %.2f MiB (goal: under 4 MiB)\n", kb / 1024 }'

if [ -x scripts/bench-awg.sh ]; then
  echo "== AmneziaWG device"
  scripts/bench-awg.sh
fi

echo "== helper \"awg\" tunnel"
scripts/bench-helper-awg.sh

echo "== proxy engine data path"
scripts/bench-proxy.sh
