#!/usr/bin/env bash
# The helper end to end on this machine, inside network namespaces made for
# the run (nothing outside them is touched):
#   orlinq-srv  the VPN server: our awg-device with AmneziaWG obfuscation,
#               tunnel address 10.66.0.1, listening on 192.168.66.2:51820;
#   orlinq-cli  the "desktop": the helper, whose physical interface is a veth
#               to the server (192.168.66.1, default route via .2).
# It brings the tunnel up through helper.sock with orlinq-ctl, shows ping and
# a TCP transfer with its rate through the tunnel, a local range that leaves
# by the physical interface, "status", then "down", stops the helper as a
# service stop would, and removes the namespaces. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j"$(nproc)" --target helper orlinq-ctl awg-device >/dev/null

helper=$PWD/build/linux/desktop/helper/host/helper
ctl=$PWD/build/linux/desktop/tools/orlinq-ctl
awg=$PWD/build/linux/desktop/awg/cmd/awg-device
cli=orlinq-cli srv=orlinq-srv
tmp=$(mktemp -d)
export ProgramData=$tmp/programdata
socket=$ProgramData/Orlinq/helper.sock
source scripts/netns-pair.sh
trap netns_cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
ctl() { echo "\$ orlinq-ctl helper.sock $*"; "$ctl" "$socket" "$@"; }
# Background processes are started with `ip netns exec` itself (it execs the
# program), so their pids are the programs' own.
cli() { ip netns exec $cli "$@"; }
srv() { ip netns exec $srv "$@"; }

say "namespaces: $cli (helper) and $srv (server), joined by a veth pair"
netns_pair $cli $srv orlinq-c orlinq-s 66
# An address in the local range 198.51.100.0/24, reached without the tunnel.
ip -n $srv addr add 198.51.100.1/32 dev lo

say "server peer: awg-device with obfuscation (jc=4 jmin=40 jmax=90 s1=17 s2=31, own h1..h4)"
server_key=$(wg genkey) client_key=$(wg genkey)
echo "$server_key" >"$tmp/server.key"
ip netns exec $srv "$awg" awgsrv >"$tmp/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S /var/run/wireguard/awgsrv.sock ] && break; sleep 0.1; done
params='jc=4 jmin=40 jmax=90 s1=17 s2=31 h1=439041101 h2=572662306 h3=333333 h4=2147483636'
printf 'set=1\n%s\n\n' "$(tr ' ' '\n' <<<"$params")" |
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read()); print(s.recv(64).decode().strip())' \
    /var/run/wireguard/awgsrv.sock
srv wg set awgsrv private-key "$tmp/server.key" listen-port 51820 \
  peer "$(wg pubkey <<<"$client_key")" allowed-ips 10.66.0.2/32
srv ip addr add 10.66.0.1/24 dev awgsrv
srv ip link set awgsrv up

say "helper in $cli, control socket helper.sock"
ip netns exec $cli "$helper" 2>"$tmp/helper.log" &
helper_pid=$!
pids+=($helper_pid)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
ctl status

awg_json=$(for kv in $params; do printf '"%s":"%s",' "${kv%%=*}" "${kv#*=}"; done)
cat >"$tmp/up.json" <<JSON
{"cmd":"up","engine":"awg",
 "awg":{"private_key":"$client_key","address":"10.66.0.2/24","dns":"10.66.0.1","mtu":1420,
        "host":"192.168.66.2","port":51820,"server_public_key":"$(wg pubkey <<<"$server_key")",
        "awg":{${awg_json%,}}},
 "local":{"v4":["198.51.100.0/24"]}}
JSON
say "up"
ctl up "$tmp/up.json"
echo "routes in $cli now:"
cli ip route show | sed 's/^/  /'

say "ping through the tunnel"
cli ping -c 3 -W 5 10.66.0.1

say "TCP transfer through the tunnel (iperf3, 5 s)"
ip netns exec $srv iperf3 -s -1 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do srv ss -ltn | grep -q ':5201 ' && break; sleep 0.1; done
cli iperf3 -c 10.66.0.1 -t 5 -f m | grep -E 'sender|receiver'

say "a local range leaves by the physical interface"
echo "route to 198.51.100.1: $(cli ip route get 198.51.100.1 | head -1)"
echo "route to 10.66.0.1:    $(cli ip route get 10.66.0.1 | head -1)"

say "status: bytes received and sent by the adapter"
ctl status

say "down"
ctl down
echo "routes in $cli now:"
cli ip route show | sed 's/^/  /'

say "stop the helper (SIGTERM, as a service stop)"
kill -TERM $helper_pid
wait $helper_pid || true
[ -e "$socket" ] && echo "socket left behind: $socket" || echo "helper stopped; socket removed"
say "removing the namespaces"
