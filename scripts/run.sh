#!/usr/bin/env bash
# The helper end to end on this machine, with both engines, inside network
# namespaces made for the run (nothing outside them is touched):
#
#   scripts/run.sh [awg|xray|all]      (default all: awg, then xray)
#
# awg:  orlinq-srv  the VPN server: our awg-device with AmneziaWG obfuscation,
#                   tunnel address 10.66.0.1, listening on 192.168.66.2:51820;
#       orlinq-cli  the "desktop": the helper, whose physical interface is a
#                   veth to the server (192.168.66.1, default route via .2).
#       It brings the tunnel up through helper.sock with orlinq-ctl, shows
#       ping and a TCP transfer with its rate through the tunnel, a local
#       range that leaves by the physical interface, "status", then "down".
#
# xray: orlinq-pcli  the "desktop": the helper (192.168.67.1, default route
#                    via .2);
#       orlinq-psrv  the VLESS server: Debian's v2ray with TLS on
#                    192.168.67.2:10443, and our REALITY test server with the
#                    Vision flow on 192.168.67.2:11443; it routes to
#       orlinq-pfar  the sites: HTTP, iperf3 and DNS on 10.88.0.2, and
#                    198.51.100.1 in the local range.
#       For "tls" (fingerprint chrome) and for "reality" with Vision it
#       brings the tunnel up, makes an HTTP request, a transfer with its
#       rate and a DNS query through it, shows the local range going
#       direct, "status", and "down" leaving the namespace as it was.
#
# Each part stops the helper as a service stop would and removes its
# namespaces; everything started is stopped, also on Ctrl-C. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
case $mode in awg | xray | all) ;; *)
  echo "usage: scripts/run.sh [awg|xray|all]" >&2
  exit 2
  ;;
esac

scripts/setup.sh
targets=(helper orlinq-ctl)
[[ $mode == xray ]] || targets+=(awg-device)
[[ $mode == awg ]] || targets+=(reality-test-server)
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j"$(nproc)" --target "${targets[@]}" >/dev/null

helper=$PWD/build/linux/desktop/helper/host/helper
ctl=$PWD/build/linux/desktop/tools/orlinq-ctl
awg=$PWD/build/linux/desktop/awg/cmd/awg-device
reality=$PWD/build/linux/desktop/tls13/reality-test-server
far_servers=$PWD/desktop/proxy/tests/far_servers.py
source scripts/netns-pair.sh
tmp=
# Ctrl-C or a stop ends the script through its exit, whose trap stops what
# it started and removes the namespaces.
on_exit() {
  local rc=$?
  if ((rc != 0 && rc != 130 && rc != 143)) && [[ -n $tmp && -s $tmp/helper.log ]]; then
    echo "failed; the helper's log ends:" >&2
    tail -n 20 "$tmp/helper.log" >&2
  fi
  netns_cleanup
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { printf '\n== %s\n' "$*"; }
ctl() { echo "\$ orlinq-ctl helper.sock $*"; "$ctl" "$socket" "$@"; }
# Background processes are started with `ip netns exec` itself (it execs the
# program), so their pids are the programs' own.
cli() { ip netns exec $cli "$@"; }
srv() { ip netns exec $srv "$@"; }

# Waits up to 5 s for COMMAND to succeed.
wait_for() {
  for _ in $(seq 50); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  return 1
}

# The helper in $cli with its control socket under a temporary ProgramData.
start_helper() {
  export ProgramData=$tmp/programdata
  socket=$ProgramData/Orlinq/helper.sock
  say "helper in $cli, control socket helper.sock"
  ip netns exec $cli env "$@" "$helper" 2>"$tmp/helper.log" &
  helper_pid=$!
  pids+=($helper_pid)
  wait_for test -S "$socket"
}

stop_helper() {
  say "stop the helper (SIGTERM, as a service stop)"
  kill -TERM $helper_pid
  wait $helper_pid || true
  [ -e "$socket" ] && echo "socket left behind: $socket" || echo "helper stopped; socket removed"
}

# Ends a part: stops what it started, removes its namespaces and files.
end_part() {
  say "removing the namespaces"
  netns_cleanup
  pids=() netns_names=() tmp=
}

run_awg() {
  cli=orlinq-cli srv=orlinq-srv
  tmp=$(mktemp -d)
  say "AmneziaWG engine (\"awg\")"
  say "namespaces: $cli (helper) and $srv (server), joined by a veth pair"
  netns_pair $cli $srv orlinq-c orlinq-s 66
  # An address in the local range 198.51.100.0/24, reached without the tunnel.
  ip -n $srv addr add 198.51.100.1/32 dev lo

  say "server peer: awg-device with obfuscation (jc=4 jmin=40 jmax=90 s1=17 s2=31, own h1..h4)"
  local server_key client_key
  server_key=$(wg genkey) client_key=$(wg genkey)
  echo "$server_key" >"$tmp/server.key"
  ip netns exec $srv "$awg" awgsrv >"$tmp/server.log" 2>&1 &
  pids+=($!)
  wait_for test -S /var/run/wireguard/awgsrv.sock
  local params='jc=4 jmin=40 jmax=90 s1=17 s2=31 h1=439041101 h2=572662306 h3=333333 h4=2147483636'
  printf 'set=1\n%s\n\n' "$(tr ' ' '\n' <<<"$params")" |
    python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read()); print(s.recv(64).decode().strip())' \
      /var/run/wireguard/awgsrv.sock
  srv wg set awgsrv private-key "$tmp/server.key" listen-port 51820 \
    peer "$(wg pubkey <<<"$client_key")" allowed-ips 10.66.0.2/32
  srv ip addr add 10.66.0.1/24 dev awgsrv
  srv ip link set awgsrv up

  start_helper
  ctl status

  local awg_json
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
  ip netns exec $srv iperf3 -s -1 --logfile "$tmp/iperf.log" >/dev/null 2>&1 &
  pids+=($!)
  wait_for sh -c "ip netns exec $srv ss -ltn | grep -q ':5201 '"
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

  stop_helper
  end_part
}

# What "down" must leave exactly as it was in the helper's namespace. The
# queueing discipline is left out: the kernel attaches one the first time a
# link comes up and keeps it when the link goes down again.
cli_state() {
  cli sh -c 'ip -j route show table all; ip -j addr; ip -j link' | sed 's/"qdisc":"[a-z_]*",//g'
}

# One "up" with the "xray" engine: NAME, WHAT (in words), the request file.
xray_session() {
  local name=$1 what=$2 request=$3
  say "$name: up ($what)"
  local before
  before=$(cli_state)
  ctl up "$request"
  echo "routes in $cli now (the adapter Orlinq draws everything in):"
  cli ip route show | sed 's/^/  /'

  local seen
  say "$name: an HTTP request through the tunnel"
  echo "\$ curl http://10.88.0.2:8080/whoami"
  seen=$(cli curl -sS -m 10 http://10.88.0.2:8080/whoami)
  echo "the site saw the request come from $seen (the server's address toward the sites: it went through the tunnel)"

  say "$name: TCP transfer through the tunnel (iperf3, 3 s)"
  cli iperf3 -c 10.88.0.2 -t 3 -f m | grep -E 'sender|receiver'

  say "$name: DNS through the tunnel"
  echo "\$ dig @10.88.0.2 example.test   (the resolver answers with the address the query came from)"
  seen=$(cli dig @10.88.0.2 +short +time=3 +tries=2 example.test)
  [[ -n $seen ]] || { echo "no answer"; return 1; }
  echo "answer: $seen (the server's address toward the sites: the UDP query went through the tunnel)"

  say "$name: the local range 198.51.100.0/24 goes direct"
  echo "\$ curl http://198.51.100.1:8080/whoami"
  seen=$(cli curl -sS -m 10 http://198.51.100.1:8080/whoami)
  echo "the site saw the request come from $seen (the helper's own address: it did not go through the server)"

  say "$name: status (bytes received and sent by the adapter)"
  ctl status

  say "$name: down"
  ctl down
  if [[ $(cli_state) == "$before" ]]; then
    echo "routes, addresses and links in $cli are as they were before \"up\""
  else
    echo "$cli differs from before \"up\":"
    diff <(echo "$before") <(cli_state) || true
    return 1
  fi
}

run_xray() {
  cli=orlinq-pcli srv=orlinq-psrv
  local far=orlinq-pfar id=5783a3e7-e373-51cd-8642-c83782b807c5
  tmp=$(mktemp -d)
  say "proxy engine (\"xray\"): VLESS over TLS and over REALITY with Vision"
  say "namespaces: $cli (helper), $srv (VLESS server), $far (the sites)"
  netns_pair $cli $srv orlinq-pc orlinq-ps 67
  netns_names+=($far)
  ip netns del $far 2>/dev/null || true
  ip netns add $far
  ip link add orlinq-ps1 netns $srv type veth peer name orlinq-pf netns $far
  ip -n $srv addr add 10.88.0.1/24 dev orlinq-ps1
  ip -n $far addr add 10.88.0.2/24 dev orlinq-pf
  # 198.51.100.1: a site in the local range, reached without the server.
  ip -n $far addr add 198.51.100.1/32 dev lo
  ip -n $far link set lo up
  ip -n $srv link set orlinq-ps1 up
  ip -n $far link set orlinq-pf up
  ip -n $far route add default via 10.88.0.1
  ip -n $srv route add 198.51.100.0/24 via 10.88.0.2
  # The server's namespace routes the helper's direct traffic to the sites.
  srv sysctl -qw net.ipv4.ip_forward=1

  say "sites in $far: HTTP on port 8080, iperf3, DNS on 10.88.0.2"
  ip netns exec $far python3 "$far_servers" 10.88.0.2 >"$tmp/far.log" 2>&1 &
  pids+=($!)
  ip netns exec $far iperf3 -s --logfile "$tmp/iperf.log" >/dev/null 2>&1 &
  pids+=($!)
  wait_for grep -q serving "$tmp/far.log"
  wait_for sh -c "ip netns exec $far ss -ltn | grep -q ':5201 '"

  say "certificates: a CA made for this run, and the site vless.test signed by it"
  (cd "$tmp" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=orlinq-run-ca -keyout ca.key -out ca.pem &&
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vless.test \
      -keyout site.key -out site.csr &&
    printf 'subjectAltName=DNS:vless.test\n' >site.ext &&
    openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile site.ext -out site.pem) >/dev/null 2>&1
  echo "the helper trusts ca.pem alone (SSL_CERT_FILE)"

  say "VLESS server: Debian's v2ray, TLS with vless.test's certificate, on 192.168.67.2:10443"
  cat >"$tmp/v2ray.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"192.168.67.2","port":10443,"protocol":"vless",
   "settings":{"clients":[{"id":"$id"}],"decryption":"none"},
   "streamSettings":{"network":"tcp","security":"tls",
     "tlsSettings":{"certificates":[{"certificateFile":"$tmp/site.pem","keyFile":"$tmp/site.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  ip netns exec $srv v2ray -config "$tmp/v2ray.json" >"$tmp/v2ray.log" 2>&1 &
  pids+=($!)
  wait_for sh -c "ip netns exec $srv ss -ltn | grep -q ':10443 '"

  say "REALITY server with the Vision flow (our test server), on 192.168.67.2:11443"
  echo "it stands in front of the site vless.test; clients without its key and short ID get the site"
  ip netns exec $srv "$reality" --listen 192.168.67.2:11443 \
    --key 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 \
    --short-id 6ba85179e30d4fc2 --site-cert "$tmp/site.pem" --site-key "$tmp/site.key" \
    --site-log "$tmp/site.log" --vision $id >"$tmp/reality.log" 2>&1 &
  pids+=($!)
  wait_for grep -q ready "$tmp/reality.log"

  cat >"$tmp/up-tls.json" <<JSON
{"cmd":"up","engine":"xray",
 "outbound":{"protocol":"vless",
   "settings":{"address":"192.168.67.2","port":10443,"id":"$id","encryption":"none"},
   "streamSettings":{"network":"tcp","security":"tls",
     "tlsSettings":{"serverName":"vless.test","fingerprint":"chrome"}}},
 "local":{"v4":["198.51.100.0/24"],"v6":[]}}
JSON
  cat >"$tmp/up-reality.json" <<JSON
{"cmd":"up","engine":"xray",
 "outbound":{"protocol":"vless",
   "settings":{"address":"192.168.67.2","port":11443,"id":"$id","encryption":"none",
               "flow":"xtls-rprx-vision"},
   "streamSettings":{"network":"tcp","security":"reality",
     "realitySettings":{"serverName":"vless.test","fingerprint":"chrome",
       "publicKey":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw","shortId":"6ba85179e30d4fc2"}}},
 "local":{"v4":["198.51.100.0/24"],"v6":[]}}
JSON

  # Link-local addresses settle before the "before" snapshots.
  wait_for sh -c "! ip netns exec $cli ip addr | grep -q tentative"
  start_helper SSL_CERT_FILE="$tmp/ca.pem"
  ctl status

  xray_session tls "VLESS over TLS, fingerprint chrome" "$tmp/up-tls.json"
  xray_session reality "VLESS over REALITY with the Vision flow" "$tmp/up-reality.json"
  echo "the REALITY server says: $(grep -c authenticated "$tmp/reality.log") clients authenticated," \
    "$(grep -c 'with the Vision flow' "$tmp/reality.log") served with the Vision flow"

  stop_helper
  end_part
}

[[ $mode == xray ]] || run_awg
[[ $mode == awg ]] || run_xray
say "done"
