#!/usr/bin/env bash
# The helper's "awg" tunnel against a plain WireGuard reference, in one run,
# between two network namespaces made here:
#  - time from "up" sent on helper.sock to its answer, and to the first
#    completed handshake (seen at the server, polled every 5 ms);
#  - iperf3 through the helper's tunnel to our awg-device server (AmneziaWG
#    obfuscation on), then the same through two wireguard-go peers; the ratio.
# Usage: scripts/bench-helper-awg.sh [SECONDS]   (root; build/linux built)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
b=$PWD/build/linux/desktop
helper=$b/helper/host/helper ctl=$b/tools/orlinq-ctl awg=$b/awg/cmd/awg-device
for x in "$helper" "$ctl" "$awg"; do [[ -x $x ]] || { echo "build $x first"; exit 1; }; done
cli=orlinq-bc srv=orlinq-bs
tmp=$(mktemp -d)
source scripts/netns-pair.sh
trap netns_cleanup EXIT
netns_pair $cli $srv orlinq-bc orlinq-bs 67

ks=$(wg genkey) kc=$(wg genkey)
echo "$ks" >"$tmp/s.key"; echo "$kc" >"$tmp/c.key"
ps_=$(wg pubkey <<<"$ks") pc=$(wg pubkey <<<"$kc")
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
iperf() {  # prints Gbit/s received
  ip netns exec $srv iperf3 -s -1 >/dev/null 2>&1 &
  local sp=$!
  for _ in $(seq 50); do ip netns exec $srv ss -ltn | grep -q ':5201 ' && break; sleep 0.1; done
  ip netns exec $cli iperf3 -c "$1" -t "$secs" -J >"$tmp/iperf.json"
  wait $sp || true
  python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e9))' "$tmp/iperf.json"
}

# 1. The helper's tunnel to our server.
ip netns exec $srv "$awg" awgbs >"$tmp/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S /var/run/wireguard/awgbs.sock ] && break; sleep 0.1; done
params='jc=4 jmin=40 jmax=90 s1=17 s2=31 h1=439041101 h2=572662306 h3=333333 h4=2147483636'
printf 'set=1\n%s\n\n' "$(tr ' ' '\n' <<<"$params")" |
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read()); s.recv(64)' \
    /var/run/wireguard/awgbs.sock
ip netns exec $srv wg set awgbs private-key "$tmp/s.key" listen-port 51820 peer "$pc" allowed-ips 10.67.0.2/32
ip -n $srv addr add 10.67.0.1/24 dev awgbs
ip -n $srv link set awgbs up
export ProgramData=$tmp/programdata
socket=$ProgramData/Orlinq/helper.sock
ip netns exec $cli "$helper" 2>"$tmp/helper.log" &
hp=$!
pids+=($hp)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
awg_json=$(for kv in $params; do printf '"%s":"%s",' "${kv%%=*}" "${kv#*=}"; done)
cat >"$tmp/up.json" <<JSON
{"cmd":"up","engine":"awg","awg":{"private_key":"$kc","address":"10.67.0.2/24","dns":"10.67.0.1","mtu":1420,
 "host":"192.168.67.2","port":51820,"server_public_key":"$ps_","awg":{${awg_json%,}}}}
JSON
t0=$(now_ms)
"$ctl" "$socket" up "$tmp/up.json" | grep -q '"ok":true' || { echo "up failed"; cat "$tmp/helper.log"; exit 1; }
t1=$(now_ms)
while [[ $(ip netns exec $srv wg show awgbs latest-handshakes | awk '{print $2}') == 0 ]]; do sleep 0.005; done
t2=$(now_ms)
echo "\"up\" answered after $((t1 - t0)) ms; first handshake completed $((t2 - t0)) ms after \"up\" was sent"
ours=$(iperf 10.67.0.1)
"$ctl" "$socket" down >/dev/null
kill -TERM $hp; wait $hp || true
kill -TERM "${pids[0]}"; wait "${pids[0]}" || true
pids=()

# 2. The reference: wireguard-go at both ends, plain WireGuard, same path.
for side in c s; do
  ns=$([[ $side == c ]] && echo $cli || echo $srv)
  ip netns exec $ns wireguard-go -f wgb$side >"$tmp/wg-$side.log" 2>&1 &
  pids+=($!)
done
for _ in $(seq 50); do [[ -S /var/run/wireguard/wgbc.sock && -S /var/run/wireguard/wgbs.sock ]] && break; sleep 0.1; done
ip netns exec $srv wg set wgbs private-key "$tmp/s.key" listen-port 51821 peer "$pc" allowed-ips 10.68.0.2/32
ip netns exec $cli wg set wgbc private-key "$tmp/c.key" peer "$ps_" endpoint 192.168.67.2:51821 allowed-ips 10.68.0.0/24
ip -n $srv addr add 10.68.0.1/24 dev wgbs; ip -n $srv link set wgbs up
ip -n $cli addr add 10.68.0.2/24 dev wgbc; ip -n $cli link set wgbc up
ref=$(iperf 10.68.0.1)

echo "iperf3 ${secs}s through the helper's awg tunnel (to awg-device): $ours Gbit/s"
echo "iperf3 ${secs}s through two wireguard-go peers:                 $ref Gbit/s"
python3 -c 'import sys; print("ratio helper tunnel / wireguard-go: %.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$ours" "$ref"
