#!/usr/bin/env bash
# Throughput and CPU cost of a tunnel between two network namespaces:
# wireguard-go <-> wireguard-go, then awg-device <-> awg-device (with
# AmneziaWG obfuscation on). Prints Gbit/s, the ratio, and CPU seconds per
# gigabyte of each side. Usage: scripts/bench-awg.sh [SECONDS] [AWG_DEVICE]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
awg=${2:-build/linux/desktop/awg/cmd/awg-device}
[[ -x $awg ]] || { echo "build awg-device first ($awg)"; exit 1; }
awg=$(realpath "$awg")
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  ip netns del awgbench-a 2>/dev/null || true
  ip netns del awgbench-b 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)

ip netns add awgbench-a
ip netns add awgbench-b
ip link add awgbva netns awgbench-a type veth peer name awgbvb netns awgbench-b
ip -n awgbench-a addr add 192.168.250.1/24 dev awgbva
ip -n awgbench-b addr add 192.168.250.2/24 dev awgbvb
for s in a b; do
  ip -n awgbench-$s link set awgbv$s up
  ip -n awgbench-$s link set lo up
done
ka=$(wg genkey); kb=$(wg genkey)
echo "$ka" >"$tmp/a.key"; echo "$kb" >"$tmp/b.key"
pa=$(echo "$ka" | wg pubkey); pb=$(echo "$kb" | wg pubkey)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run NAME CMD...: starts both ends, runs iperf3, prints one result line.
run() {
  local name=$1; shift
  ip netns exec awgbench-a "$@" awgbta >"$tmp/$name-a.log" 2>&1 & local da=$!
  ip netns exec awgbench-b "$@" awgbtb >"$tmp/$name-b.log" 2>&1 & local db=$!
  pids+=("$da" "$db")
  for i in $(seq 50); do
    [[ -S /var/run/wireguard/awgbta.sock && -S /var/run/wireguard/awgbtb.sock ]] && break
    sleep 0.1
  done
  if [[ $name == awg ]]; then
    for s in a b; do
      printf 'set=1\njc=4\njmin=40\njmax=90\ns1=17\ns2=31\nh1=439041101\nh2=572662306\nh3=333333\nh4=2147483636\n\n' |
        python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read()); s.recv(64)' \
          /var/run/wireguard/awgbt$s.sock
    done
  fi
  ip netns exec awgbench-a wg set awgbta private-key "$tmp/a.key" listen-port 51900 \
    peer "$pb" endpoint 192.168.250.2:51901 allowed-ips 10.250.0.2/32
  ip netns exec awgbench-b wg set awgbtb private-key "$tmp/b.key" listen-port 51901 \
    peer "$pa" endpoint 192.168.250.1:51900 allowed-ips 10.250.0.1/32
  ip -n awgbench-a addr add 10.250.0.1/24 dev awgbta; ip -n awgbench-a link set awgbta up
  ip -n awgbench-b addr add 10.250.0.2/24 dev awgbtb; ip -n awgbench-b link set awgbtb up
  ip netns exec awgbench-b iperf3 -s -1 -B 10.250.0.2 >/dev/null 2>&1 & local srv=$!
  sleep 0.5
  ip netns exec awgbench-a ping -c 1 -W 5 10.250.0.2 >/dev/null
  local ca0 cb0 ca1 cb1
  ca0=$(cpu_ticks "$da"); cb0=$(cpu_ticks "$db")
  # AWG_BENCH_PROFILE=DIR: sample both ends with perf (software clock) during the run.
  local prof=()
  if [[ -n ${AWG_BENCH_PROFILE:-} ]]; then
    mkdir -p "$AWG_BENCH_PROFILE"
    for p in "$da" "$db"; do
      perf record -q -e cpu-clock -g -p "$p" -o "$AWG_BENCH_PROFILE/$name-$p.data" -- sleep "$secs" >/dev/null 2>&1 &
      prof+=($!)
    done
  fi
  ip netns exec awgbench-a iperf3 -c 10.250.0.2 -t "$secs" -J >"$tmp/$name.json"
  for p in "${prof[@]}"; do wait "$p" || true; done
  ca1=$(cpu_ticks "$da"); cb1=$(cpu_ticks "$db")
  if [[ -n ${AWG_BENCH_STATS:-} ]]; then
    for s in a b; do echo "== $name $s"; ip -n awgbench-$s -s link show awgbt$s | sed -n "3,6p"; ip netns exec awgbench-$s nstat -az 2>/dev/null | grep -E "UdpRcvbufErrors|UdpInErrors|UdpSndbufErrors" | tr -s " " | tr "\n" " "; echo; done
  fi
  wait "$srv" || true
  kill "$da" "$db"; wait "$da" "$db" 2>/dev/null || true
  python3 - "$tmp/$name.json" "$name" $((ca1 - ca0)) $((cb1 - cb0)) "$hz" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
name, ta, tb, hz = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
r = d["end"]["sum_received"]
gb = r["bytes"] / 1e9
gbps = r["bits_per_second"] / 1e9
retr = d["end"]["sum_sent"].get("retransmits", 0)
print(f"{name:14s} {gbps:6.3f} Gbit/s  sender side {ta/hz/gb:6.2f} CPU s/GB  receiver side {tb/hz/gb:6.2f} CPU s/GB  retransmits {retr}")
print(f"{name} {gbps}", file=open(sys.argv[1] + ".rate", "w"))
PY
}

run wireguard-go wireguard-go -f
run awg "$awg"
python3 - "$tmp/wireguard-go.json.rate" "$tmp/awg.json.rate" <<'PY'
import sys
a = float(open(sys.argv[1]).read().split()[1]); b = float(open(sys.argv[2]).read().split()[1])
print(f"ratio awg-device / wireguard-go: {b / a:.2f}x")
PY
