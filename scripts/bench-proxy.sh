#!/usr/bin/env bash
# The proxy engine's data path against Debian's v2ray as the client, in one
# run, in namespaces of its own (scripts/bench-netns.sh): c (client), s
# (v2ray VLESS server), f (iperf3, HTTP, DNS and load targets). Prints, with
# client CPU seconds per GB (or CPU seconds) and ratios against v2ray:
#  - uploads and downloads (iperf3 and iperf3 -R, 1 and 8 streams) through
#    the VLESS server over plain TCP (10.77.2.2), TLS (10.77.2.3) and
#    WebSocket over TLS (10.77.2.5), REALITY (10.77.2.12) and REALITY with
#    the Vision flow (10.77.2.20), the last two the engine only: the test
#    REALITY server serving VLESS itself, with the flow when asked (as
#    v2ray's TLS inbound serves VLESS in the process that holds the TLS);
#    v2ray 4.34 has no REALITY client, so their reference is v2ray as the
#    client with TLS;
#  - page loads (proxy-load: 400 connections, 32 at a time, a request and a
#    64 KiB answer each) through TLS, REALITY and Vision;
#  - UDP (iperf3 -u, 1200-byte datagrams at 100 and 500 Mbit/s, each way)
#    over TLS (VLESS command 2) and XUDP under Vision, and 1,000 DNS-like
#    queries with 50 in flight;
#  - IDLE_CONNECTIONS (10,000) connections held idle through TLS: resident
#    memory per connection, CPU while they sit, then traffic on 100;
#  - inner TLS (an HTTPS download from 10.77.2.2, .12 and .20) through
#    plain TCP, REALITY and Vision, the direct path against the raw route,
#    and the time from start to the first byte through the tunnel.
# KINDS (tcp tls wstls) and BENCH_SECONDS (5, each iperf3 run) shorten it;
# ROWS=downloads measures the downloads alone (with the raw route);
# ROWS=pages the page loads alone (with the raw route), each row with the
# CPU seconds of the server-side process that carried them (v2ray's server
# or the REALITY test server).
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${ENGINE:-build/linux/desktop/proxy/proxy-datapath}
[ -x "$engine" ] || { echo "build $engine first" >&2; exit 1; }
engine=$(realpath "$engine")
reality=${REALITY_SERVER:-build/linux/desktop/tls13/reality-test-server}
[ -x "$reality" ] || { echo "build $reality first" >&2; exit 1; }
load=${LOAD:-build/linux/desktop/proxy/proxy-load}
[ -x "$load" ] || { echo "build $load first" >&2; exit 1; }
load=$(realpath "$load")
far=$(realpath desktop/proxy/tests/far_servers.py)
id=5783a3e7-e373-51cd-8642-c83782b807c5
secs=${BENCH_SECONDS:-5}             # each iperf3 run
idleConns=${IDLE_CONNECTIONS:-10000}  # connections held idle
rows=${ROWS:-all}                     # "downloads" or "pages": those rows only
all() { [ "$rows" = all ]; }
downloads() { [ "$rows" = all ] || [ "$rows" = downloads ]; }
pageRows() { [ "$rows" = all ] || [ "$rows" = pages ]; }
. scripts/bench-netns.sh
bench_netns obp$$ 2 3 5 12 20 130

# A CA both clients trust, and the server's certificate for vless.test.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vless.test \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
  -extfile <(echo subjectAltName=DNS:vless.test) -out "$dir/server.pem" 2>/dev/null
export SSL_CERT_FILE=$dir/ca.pem
cert='"certificates":[{"certificateFile":"'$dir/server.pem'","keyFile":"'$dir/server.key'"}]'
users='"settings":{"clients":[{"id":"'$id'"}],"decryption":"none"}'
cat > "$dir/server.json" <<JSON
{"log":{"loglevel":"warning"},"inbounds":[
{"listen":"10.77.1.2","port":10086,"protocol":"vless",$users,"streamSettings":{"network":"tcp"}},
{"listen":"10.77.1.2","port":10443,"protocol":"vless",$users,"streamSettings":{"network":"tcp",
"security":"tls","tlsSettings":{$cert}}},
{"listen":"10.77.1.2","port":10444,"protocol":"vless",$users,"streamSettings":{"network":"ws",
"wsSettings":{"path":"/wss"},"security":"tls","tlsSettings":{$cert}}}],
"outbounds":[{"protocol":"freedom"}],"policy":{"levels":{"0":{"connIdle":3600}}}}
JSON
# Per kind: the far address, the server's port, the client's stream settings.
kinds=(${KINDS:-tcp tls wstls})  # KINDS="tcp" for a shorter run
declare -A addr=([tcp]=10.77.2.2 [tls]=10.77.2.3 [wstls]=10.77.2.5)
declare -A port=([tcp]=10086 [tls]=10443 [wstls]=10444)
declare -A lport=([tcp]=12345 [tls]=12346 [wstls]=12347)
tls='"security":"tls","tlsSettings":{"serverName":"vless.test","fingerprint":"chrome"}'
declare -A stream=([tcp]='{"network":"tcp"}' [tls]='{"network":"tcp",'$tls'}'
  [wstls]='{"network":"ws","wsSettings":{"path":"/wss"},'$tls'}')
vin="" vout="" vrules="" eout="" erules=""
for k in "${kinds[@]}"; do
  vin+='{"tag":"'$k'","listen":"127.0.0.1","port":'${lport[$k]}',"protocol":"dokodemo-door",'
  vin+='"settings":{"network":"tcp","followRedirect":true}},'
  vout+='{"tag":"'$k'","protocol":"vless","settings":{"vnext":[{"address":"10.77.1.2","port":'${port[$k]}','
  vout+='"users":[{"id":"'$id'","encryption":"none"}]}]},"streamSettings":'${stream[$k]}'},'
  vrules+='{"type":"field","inboundTag":["'$k'"],"outboundTag":"'$k'"},'
  eout+='{"tag":"'$k'","protocol":"vless","settings":{"address":"10.77.1.2","port":'${port[$k]}','
  eout+='"id":"'$id'","encryption":"none"},"streamSettings":'${stream[$k]}'},'
  erules+='{"type":"field","ip":["'${addr[$k]}'/32"],"outboundTag":"'$k'"},'
done
# REALITY: the engine only. The server's X25519 private key is 01..20 (hex).
eout+='{"tag":"reality","protocol":"vless","settings":{"address":"10.77.1.2","port":11448,'
eout+='"id":"'$id'","encryption":"none"},"streamSettings":{"network":"tcp","security":"reality",'
eout+='"realitySettings":{"serverName":"vless.test","fingerprint":"chrome",'
eout+='"publicKey":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw","shortId":"6ba85179e30d4fc2"}}},'
erules+='{"type":"field","ip":["10.77.2.12/32"],"outboundTag":"reality"},'
eout+='{"tag":"vision","protocol":"vless","settings":{"address":"10.77.1.2","port":11448,'
eout+='"id":"'$id'","encryption":"none","flow":"xtls-rprx-vision"},"streamSettings":{"network":"tcp",'
eout+='"security":"reality","realitySettings":{"serverName":"vless.test","fingerprint":"chrome",'
eout+='"publicKey":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw","shortId":"6ba85179e30d4fc2"}}},'
erules+='{"type":"field","ip":["10.77.2.20/32"],"outboundTag":"vision"},'
# UDP and DNS-like queries for v2ray as the client: REDIRECT does not carry
# UDP, so a dokodemo-door with a fixed far address (iperf3's control
# connection rides it too) on the "tls" outbound.
if [[ " ${kinds[*]} " == *" tls "* ]]; then
  vin+='{"tag":"udp-tls","listen":"127.0.0.1","port":12400,"protocol":"dokodemo-door",'
  vin+='"settings":{"address":"10.77.2.3","port":5201,"network":"tcp,udp"}},'
  vin+='{"tag":"dns-tls","listen":"127.0.0.1","port":12453,"protocol":"dokodemo-door",'
  vin+='"settings":{"address":"10.77.2.3","port":53,"network":"udp"}},'
  vrules+='{"type":"field","inboundTag":["udp-tls","dns-tls"],"outboundTag":"tls"},'
fi
cat > "$dir/client.json" <<JSON
{"log":{"loglevel":"warning"},"inbounds":[${vin%,}],"outbounds":[${vout%,}],
"routing":{"rules":[${vrules%,}]},"policy":{"levels":{"0":{"connIdle":3600}}}}
JSON
cat > "$dir/engine.json" <<JSON
{"log":{"loglevel":"warning","access":"none"},"inbounds":[{"tag":"tun","protocol":"tun",
"settings":{"name":"${t}t","mtu":1400},"sniffing":{"enabled":true,"routeOnly":true,
"destOverride":["http","tls","quic"]}}],"outbounds":[$eout
{"tag":"direct","protocol":"freedom"}],"routing":{"domainStrategy":"AsIs","rules":[$erules
{"type":"field","ip":["10.77.2.128/25"],"outboundTag":"direct"}]}}
JSON

ip netns exec ${t}f python3 "$far" 10.77.2.2 10.77.2.3 10.77.2.20 --tls "$dir/server.pem" "$dir/server.key" \
  >/dev/null 2>&1 & pids+=($!)
ip netns exec ${t}f iperf3 -s >/dev/null 2>&1 & pids+=($!)
ip netns exec ${t}f "$load" serve 0.0.0.0 8081 >/dev/null 2>&1 & pids+=($!)
ip netns exec ${t}s v2ray -config "$dir/server.json" >/dev/null 2>&1 & pids+=($!); vserver=$!
ip netns exec ${t}s "$reality" --listen 10.77.1.2:11448 --vision $id \
  --key 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 --short-id 6ba85179e30d4fc2 \
  --site-cert "$dir/server.pem" --site-key "$dir/server.key" --site-log "$dir/site.log" \
  >/dev/null 2>&1 & pids+=($!); vsserver=$!
sleep 1

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks
hz=$(getconf CLK_TCK)
# iperf3 from c to $1 with $2 streams for $secs s while process $3 is
# measured, further iperf3 arguments after it (-R: a download):
# "Gbit/s cpu-seconds-per-GB".
measure() {
  local to=$1 streams=$2 proc=$3 before after json
  shift 3
  before=$(cpu "$proc")
  json=$($C iperf3 -c "$to" -P "$streams" -t "$secs" -J "$@")
  after=$(cpu "$proc")
  python3 -c '
import json, sys
r = json.loads(sys.argv[1])["end"]["sum_received"]
gb = r["bytes"] / 1e9
print("%.2f %.2f" % (r["bits_per_second"] / 1e9, (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]) / gb))
' "$json" "$before" "$after" "$hz"
}
# An HTTPS download of $2 bytes from $1 (TLS 1.3 inside the tunnel) while
# process $3 is measured: "Gbit/s cpu-seconds-per-GB".
download() {
  local before after start end
  before=$(cpu "$3")
  start=$(date +%s%N)
  $C curl -s -o /dev/null --cacert "$dir/ca.pem" --resolve "vless.test:8443:$1" "https://vless.test:8443/blob?n=$2"
  end=$(date +%s%N)
  after=$(cpu "$3")
  python3 -c '
import sys
n, ns, ticks, hz = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print("%.2f %.2f" % (n * 8 / ns, ticks / hz / (n / 1e9)))
' "$2" $((end - start)) $((after - before)) "$hz"
}
# A UDP stream of 1200-byte datagrams at $2 Mbit/s to $1 (port $4, default
# iperf3's) while process $3 is measured, further iperf3 arguments after it
# (-R: toward the host, the one direction measured here: iperf3's server
# counted no datagram of a UDP upload through either client):
# "lost-percent cpu-seconds-per-GB".
udp() {
  local to=$1 rate=$2 proc=$3 p=$4 before after json
  shift 4
  before=$(cpu "$proc")
  json=$($C iperf3 -c "$to" -p "$p" -u -b "${rate}M" -l 1200 -t "$secs" -J "$@")
  after=$(cpu "$proc")
  python3 -c '
import json, sys
e = json.loads(sys.argv[1])["end"]
r = e.get("sum_received", e["sum"])
lost = 100.0 * r["lost_packets"] / max(1, r["packets"]) if "lost_packets" in r else e["sum"]["lost_percent"]
got = r["bytes"] * (1 - lost / 100) if "lost_packets" not in r else r["bytes"]
print("%.1f %.2f" % (lost, (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]) / max(got / 1e9, 1e-9)))
' "$json" "$before" "$after" "$hz"
}
# 400 page loads, 32 at a time, 64 KiB each, from the load server's port
# 8081 at $1 while process $2 and the server-side processes after it are
# measured: "total-s p50-ms p99-ms failed cpu-s server-cpu-s". One such
# round takes about a second and varies by a third between rounds here:
# PAGE_ROUNDS (3) rounds, the figures of the one with the median total
# time and the failures of all.
pages() {
  local to=$1 proc=$2 before after sbefore=0 safter=0 out p r rounds=()
  shift 2
  for r in $(seq "${PAGE_ROUNDS:-3}"); do
    before=$(cpu "$proc") sbefore=0 safter=0
    for p in "$@"; do sbefore=$((sbefore + $(cpu "$p"))); done
    out=$($C "$load" pages "$to" 8081 400 32 65536)
    after=$(cpu "$proc")
    for p in "$@"; do safter=$((safter + $(cpu "$p"))); done
    rounds+=("$out $(python3 -c 'import sys; a = list(map(int, sys.argv[1:6])); print("%.2f %.2f" % ((a[1] - a[0]) / a[4], (a[3] - a[2]) / a[4]))' "$before" "$after" "$sbefore" "$safter" "$hz")")
  done
  # The median round's figures; failures counted over every round.
  printf '%s\n' "${rounds[@]}" | python3 -c '
import sys
rounds = sorted((line.split() for line in sys.stdin), key=lambda f: float(f[0]))
median = rounds[(len(rounds) - 1) // 2]
median[3] = str(sum(int(f[3]) for f in rounds))
print(" ".join(median))'
}
# 1,000 DNS-like queries, 50 in flight, to $1 port $2 while process $3 is
# measured: "answered total-s p50-ms p99-ms cpu-s".
queries() {
  local before after out
  before=$(cpu "$3")
  out=$($C "$load" dns "$1" "$2" 1000 50)
  after=$(cpu "$3")
  echo "$out $(python3 -c 'import sys; print("%.2f" % ((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3])))' "$before" "$after" "$hz")"
}
# $idleConns connections to the load server at $1 held idle while process
# $2 is measured, then a 64 KiB answer on 100 of them:
# "held kib-per-connection idle-cpu-percent answered-of-100 ms sockets
# through-to-the-far-side". v2ray's servers keep idle connections an hour
# (policy connIdle), not 5 minutes: holding thousands here takes minutes.
idle() {
  local before after rss0 rss1 sockets out n=0
  rss0=$(awk '/^VmRSS/ {print $2}' "/proc/$2/status")
  rm -f "$dir/go" "$dir/hold.out"
  mkfifo "$dir/go"
  $C "$load" hold "$1" 8081 "$idleConns" 100 65536 <"$dir/go" >"$dir/hold.out" & local hold=$!
  exec 3>"$dir/go"
  until grep -q held "$dir/hold.out" 2>/dev/null; do
    kill -0 $hold 2>/dev/null || { echo "proxy-load hold failed" >&2; exit 1; }
    sleep 0.2
  done
  # Every connection through to the far side (handshakes done), or no more
  # coming for 5 s, then settled.
  local last=-1 same=0
  while [ $same -lt 5 ]; do
    n=$(ip netns exec ${t}f ss -Htn state established '( sport = :8081 )' | wc -l)
    [ "$n" -ge "$(awk '{print $2}' "$dir/hold.out")" ] && break
    if [ "$n" = "$last" ]; then same=$((same + 1)); else same=0; fi
    last=$n
    sleep 1
  done
  sleep 2
  rss1=$(awk '/^VmRSS/ {print $2}' "/proc/$2/status")
  sockets=$(ls -l "/proc/$2/fd" | grep -c socket || true)
  before=$(cpu "$2")
  sleep 5
  after=$(cpu "$2")
  echo go >&3
  exec 3>&-
  wait "$hold" || true
  out=$(tail -1 "$dir/hold.out")
  python3 -c '
import sys
held, rss0, rss1, ticks, hz = map(int, sys.argv[1:6])
print("%d %.1f %.2f %s %s %s" % (held, (rss1 - rss0) * 1024 / 1000 / max(held, 1), 100.0 * ticks / hz / 5, sys.argv[6], sys.argv[7], sys.argv[8]))
' "$(awk '/held/ {print $2}' "$dir/hold.out")" "$rss0" "$rss1" $((after - before)) "$hz" "$out" "$sockets" "$n"
}

echo "== raw route (no engine)"
raw=$($C iperf3 -c 10.77.2.130 -t "$secs" -J | python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))')
rawDown=$($C iperf3 -c 10.77.2.130 -t "$secs" -J -R | python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))')
echo "raw route to the far side: $raw Gbit/s, from it: $rawDown Gbit/s"

haveTls=0
for k in "${kinds[@]}"; do [ "$k" = tls ] && haveTls=1; done
echo "== v2ray as the client (dokodemo-door fed by iptables REDIRECT; UDP and DNS by a fixed-address dokodemo-door)"
$C v2ray -config "$dir/client.json" >/dev/null 2>&1 & vpid=$!; pids+=($vpid)
sleep 1
vproc=$(pgrep -P "$vpid" -n || echo "$vpid")
declare -A v1 vc1 v8 vc8 e1 ec1 e8 ec8 vd1 vdc1 vd8 vdc8 ed1 edc1 ed8 edc8
for k in "${kinds[@]}"; do
  $C iptables -t nat -A OUTPUT -p tcp -d "${addr[$k]}" -j REDIRECT --to-ports "${lport[$k]}"
done
for k in "${kinds[@]}"; do
  all || continue
  read -r "v1[$k]" "vc1[$k]" <<<"$(measure "${addr[$k]}" 1 "$vproc")"
  read -r "v8[$k]" "vc8[$k]" <<<"$(measure "${addr[$k]}" 8 "$vproc")"
  echo "v2ray client, $k: 1 stream ${v1[$k]} Gbit/s (${vc1[$k]} CPU s/GB), 8 streams ${v8[$k]} Gbit/s (${vc8[$k]} CPU s/GB)"
done
for k in "${kinds[@]}"; do
  downloads || continue
  read -r "vd1[$k]" "vdc1[$k]" <<<"$(measure "${addr[$k]}" 1 "$vproc" -R)"
  read -r "vd8[$k]" "vdc8[$k]" <<<"$(measure "${addr[$k]}" 8 "$vproc" -R)"
  echo "v2ray client, $k download: 1 stream ${vd1[$k]} Gbit/s (${vdc1[$k]} CPU s/GB), 8 streams ${vd8[$k]} Gbit/s (${vdc8[$k]} CPU s/GB)"
done
declare -A pg ud dq id
if [ $haveTls = 1 ] && pageRows; then
  pg[v]=$(pages 10.77.2.3 "$vproc" "$vserver")
  echo "v2ray client, tls page loads: ${pg[v]} (total s, p50 ms, p99 ms, failed, CPU s, server CPU s)"
fi
if [ $haveTls = 1 ] && all; then
  for r in 100 500; do
    for d in down; do
      ud[v$r$d]=$(udp 127.0.0.1 $r "$vproc" 12400 $([ $d = down ] && echo -R))
      echo "v2ray client, tls UDP $d at $r Mbit/s: ${ud[v$r$d]} (lost %, CPU s/GB)"
    done
  done
  dq[v]=$(queries 127.0.0.1 12453 "$vproc")
  echo "v2ray client, tls DNS-like queries: ${dq[v]} (answered of 1000, total s, p50 ms, p99 ms, CPU s)"
  id[v]=$(idle 10.77.2.3 "$vproc")
  echo "v2ray client, tls idle connections: ${id[v]} (held, KiB each, CPU % of a core while idle, answered of 100, ms, sockets, reached the far side)"
fi
$C iptables -t nat -F OUTPUT
kill "$vpid"; wait "$vpid" 2>/dev/null || true

echo "== the engine"
# The relay cap raised past the held connections: closed ones wait for their
# far sides' close a moment, and page loads follow.
bench_engine "$dir/engine.json" 10.77.2.0/24 -- --tcp-relays $((idleConns + 1024))
# Memory first, before the transfers leave freed memory in the allocator.
sleep 1
idleRss=$(awk '/^VmRSS/ {print $2}' "/proc/$eproc/status")
if all; then
read -r held perConn idleCpu answered answerMs sockets reached <<<"$(idle 10.77.2.3 "$eproc")"
echo "engine sockets while the connections are held: $sockets"
# The held connections gone before the transfers: closing them costs the
# engine time, which is not the transfers'.
s0=$(date +%s)
for _ in $(seq 300); do [ "$(ls "/proc/$eproc/fd" | wc -l)" -lt 100 ] && break; sleep 1; done
echo "engine, seconds until the held connections were closed: $(( $(date +%s) - s0 ))"
echo "engine, tls idle connections: $held $perConn $idleCpu $answered $answerMs $sockets $reached (held, KiB each, CPU % of a core while idle, answered of 100, ms, sockets, reached the far side)"
fi
for k in "${kinds[@]}"; do
  all || continue
  read -r "e1[$k]" "ec1[$k]" <<<"$(measure "${addr[$k]}" 1 "$eproc")"
  read -r "e8[$k]" "ec8[$k]" <<<"$(measure "${addr[$k]}" 8 "$eproc")"
  echo "engine, $k: 1 stream ${e1[$k]} Gbit/s (${ec1[$k]} CPU s/GB), 8 streams ${e8[$k]} Gbit/s (${ec8[$k]} CPU s/GB)"
done
if all; then
read -r r1 rc1 <<<"$(measure 10.77.2.12 1 "$eproc")"
read -r r8 rc8 <<<"$(measure 10.77.2.12 8 "$eproc")"
echo "engine, reality: 1 stream $r1 Gbit/s ($rc1 CPU s/GB), 8 streams $r8 Gbit/s ($rc8 CPU s/GB)"
fi
addr[reality]=10.77.2.12 addr[vision]=10.77.2.20
for k in "${kinds[@]}" reality vision; do
  downloads || continue
  read -r "ed1[$k]" "edc1[$k]" <<<"$(measure "${addr[$k]}" 1 "$eproc" -R)"
  read -r "ed8[$k]" "edc8[$k]" <<<"$(measure "${addr[$k]}" 8 "$eproc" -R)"
  echo "engine, $k download: 1 stream ${ed1[$k]} Gbit/s (${edc1[$k]} CPU s/GB), 8 streams ${ed8[$k]} Gbit/s (${edc8[$k]} CPU s/GB)"
done
declare -A servers=([tls]="$vserver" [reality]="$vsserver" [vision]="$vsserver")
for via in tls:10.77.2.3 reality:10.77.2.12 vision:10.77.2.20; do
  pageRows || continue
  [ ${via%%:*} = tls ] && [ $haveTls = 0 ] && continue
  pg[${via%%:*}]=$(pages "${via#*:}" "$eproc" ${servers[${via%%:*}]})
  echo "engine, ${via%%:*} page loads: ${pg[${via%%:*}]} (total s, p50 ms, p99 ms, failed, CPU s, server CPU s)"
done
if all; then
for via in tls:10.77.2.3 vision:10.77.2.20; do
  [ ${via%%:*} = tls ] && [ $haveTls = 0 ] && continue
  for r in 100 500; do
    for d in down; do
      ud[${via%%:*}$r$d]=$(udp "${via#*:}" $r "$eproc" 5201 $([ $d = down ] && echo -R))
      echo "engine, ${via%%:*} UDP $d at $r Mbit/s: ${ud[${via%%:*}$r$d]} (lost %, CPU s/GB)"
    done
  done
  dq[${via%%:*}]=$(queries "${via#*:}" 53 "$eproc")
  echo "engine, ${via%%:*} DNS-like queries: ${dq[${via%%:*}]} (answered of 1000, total s, p50 ms, p99 ms, CPU s)"
done
declare -A h hc
for via in tcp:10.77.2.2 reality:10.77.2.12 reality+vision:10.77.2.20; do
  download "${via#*:}" 20000000 "$eproc" >/dev/null  # warm up
  read -r "h[${via%%:*}]" "hc[${via%%:*}]" <<<"$(download "${via#*:}" 300000000 "$eproc")"
  echo "engine, inner TLS over ${via%%:*}: ${h[${via%%:*}]} Gbit/s (${hc[${via%%:*}]} CPU s/GB)"
done
read -r d1 dc1 <<<"$(measure 10.77.2.130 1 "$eproc")"
echo "engine direct path: $d1 Gbit/s ($dc1 CPU s/GB) against the raw route's $raw Gbit/s"
echo "start to first byte through the tunnel: $first ms (engine start, addresses and routes included)"
fi

for k in "${kinds[@]}"; do
  all || continue
  python3 -c '
import sys
k = sys.argv[1]
v1, v8, e1, e8, vc1, vc8, ec1, ec8 = map(float, sys.argv[2:10])
print("ratios, engine / v2ray client, %s: throughput 1 stream %.2f, 8 streams %.2f (goal: at least 1)" % (k, e1 / v1, e8 / v8))
print("ratios, engine / v2ray client, %s: CPU per GB 1 stream %.2f, 8 streams %.2f (goal: at most 0.5)" % (k, ec1 / vc1, ec8 / vc8))
' "$k" "${v1[$k]}" "${v8[$k]}" "${e1[$k]}" "${e8[$k]}" "${vc1[$k]}" "${vc8[$k]}" "${ec1[$k]}" "${ec8[$k]}"
done
# The REALITY reference is v2ray with TLS: only when "tls" was measured.
[ -n "${v1[tls]:-}" ] && all && python3 -c '
import sys
v1, v8, e1, e8, vc1, vc8, ec1, ec8 = map(float, sys.argv[1:9])
print("ratios, engine reality / v2ray client tls (v2ray 4.34 has no REALITY client): "
      "throughput 1 stream %.2f, 8 streams %.2f; CPU per GB 1 stream %.2f, 8 streams %.2f" % (e1 / v1, e8 / v8, ec1 / vc1, ec8 / vc8))
' "${v1[tls]}" "${v8[tls]}" "$r1" "$r8" "${vc1[tls]}" "${vc8[tls]}" "$rc1" "$rc8"
all && python3 -c '
import sys
t, r, v = map(float, sys.argv[1:4])
print("ratios, inner TLS CPU per GB: reality+vision / tcp %.2f (goal: at most 1), reality / tcp %.2f" % (v / t, r / t))
' "${hc[tcp]}" "${hc[reality]}" "${hc[reality+vision]}"
all && python3 -c '
import sys
idle, per, held = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print("resident memory: idle %.1f MiB, %.1f KiB per idle connection beyond it, %s held (goal: under 16)" % (idle / 1024, per, held))
' "$idleRss" "$perConn" "$held"
# Downloads: each kind against v2ray with the same; REALITY and Vision
# against v2ray with TLS.
for k in "${kinds[@]}" reality vision; do
  ref=$k
  [ $k = reality ] || [ $k = vision ] && ref=tls
  [ -n "${vd1[$ref]:-}" ] || continue
  python3 -c '
import sys
k, ref = sys.argv[1:3]
v1, v8, e1, e8, vc1, vc8, ec1, ec8 = map(float, sys.argv[3:11])
print("ratios, download, engine %s / v2ray client %s: throughput 1 stream %.2f, 8 streams %.2f (goal: at least 1); "
      "CPU per GB 1 stream %.2f, 8 streams %.2f (goal: at most 0.5)" % (k, ref, e1 / v1, e8 / v8, ec1 / vc1, ec8 / vc8))
' "$k" "$ref" "${vd1[$ref]}" "${vd8[$ref]}" "${ed1[$k]}" "${ed8[$k]}" "${vdc1[$ref]}" "${vdc8[$ref]}" "${edc1[$k]}" "${edc8[$k]}"
done
[ $haveTls = 1 ] && pageRows || exit 0
# Page loads, UDP, DNS-like queries and idle connections: the engine over
# tls, REALITY and Vision against v2ray as the client over tls.
for k in tls reality vision; do
  python3 -c '
import sys
k = sys.argv[1]
v, e = sys.argv[2].split(), sys.argv[3].split()
print("ratios, page loads, engine %s / v2ray client tls: total time %.2f, p50 %.2f, p99 %.2f (goal: at most 1); CPU %.2f; "
      "server-side CPU %.2f"
      % (k, float(e[0]) / float(v[0]), float(e[1]) / float(v[1]), float(e[2]) / float(v[2]), float(e[4]) / max(float(v[4]), 0.01),
         float(e[5]) / max(float(v[5]), 0.01)))
' "$k" "${pg[v]}" "${pg[$k]}"
done
all || exit 0
for k in tls vision; do
  for r in 100 500; do
    for d in down; do
      python3 -c '
import sys
k, r, d = sys.argv[1:4]
v, e = sys.argv[4].split(), sys.argv[5].split()
print("ratios, UDP %s at %s Mbit/s, engine %s / v2ray client tls: lost %s%% against %s%%, CPU per GB %.2f (goal: at most 0.5)"
      % (d, r, k, e[0], v[0], float(e[1]) / float(v[1])))
' "$k" "$r" "$d" "${ud[v$r$d]}" "${ud[$k$r$d]}"
    done
  done
  python3 -c '
import sys
k = sys.argv[1]
v, e = sys.argv[2].split(), sys.argv[3].split()
print("ratios, DNS-like queries, engine %s / v2ray client tls: answered %s against %s, total time %.2f, p99 %.2f"
      % (k, e[0], v[0], float(e[1]) / float(v[1]), float(e[3]) / float(v[3])))
' "$k" "${dq[v]}" "${dq[$k]}"
done
python3 -c '
import sys
v = sys.argv[1].split()
e = sys.argv[2:]
print("ratios, %s idle connections, engine / v2ray client tls: memory per connection %.2f, CPU while idle %s%% against %s%% "
      "of a core (goal: under 1%%); answered of 100 afterwards: %s against %s"
      % (e[0], float(e[1]) / max(float(v[1]), 0.01), e[2], v[2], e[3], v[3]))
' "${id[v]}" "$held" "$perConn" "$idleCpu" "$answered"
