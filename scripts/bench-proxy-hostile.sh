#!/usr/bin/env bash
# The proxy engine against hostile servers while ordinary traffic goes on,
# in namespaces of its own: c (the engine and its clients), s (Debian's
# v2ray and our REALITY test server), f (the targets). The ordinary
# connection is an iperf3 upload through a well-behaved REALITY server;
# the hostile ones are many page loads at once (proxy-load), each through a
# server that
#   - sends 16 KeyUpdates, each asking for ours, before every piece of data
#     (key-updates, 10.77.2.11);
#   - sends 20,000 empty records after the handshake (empty, .12);
#   - sends 20,000 one-byte NewSessionTickets after the handshake
#     (tickets, .13);
#   - sends 1,000 ChangeCipherSpec records in its handshake (ccs, .14);
#   - is behind someone on the path who puts 64 pings before every frame
#     of WebSocket without TLS ("security" "none") (ws-pings, .15).
# Prints, for a run without the hostile connections and one with them: the
# iperf3 rate, the engine's highest resident memory and descriptor count,
# and its CPU; then the page loads each hostile kind completed and what the
# engine logged of them. The hostile servers, their v2ray and their clients
# run at the lowest priority, so that on a small machine their own work
# does not take the CPU the ordinary upload needs: what is measured is
# what the engine's handling of them costs the ordinary connection.
# A benchmark, not a test: nothing fails on a figure.
#   HOSTILE_SECONDS (10): each run; HOSTILE_PARALLEL (40): connections at
#   once per hostile kind; HOSTILE_SIZE (262144): bytes of each page;
#   HOSTILE_KINDS (all five): the hostile kinds to run.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${ENGINE:-build/linux/desktop/proxy/proxy-datapath}
reality=${REALITY_SERVER:-build/linux/desktop/tls13/reality-test-server}
load=${LOAD:-build/linux/desktop/proxy/proxy-load}
pinger=${PINGER:-build/linux/desktop/proxy/proxy-ws-ping-flood}
for b in "$engine" "$reality" "$load" "$pinger"; do
  [ -x "$b" ] || { echo "build $b first" >&2; exit 1; }
done
engine=$(realpath "$engine") reality=$(realpath "$reality") load=$(realpath "$load") pinger=$(realpath "$pinger")
far=$(realpath desktop/proxy/tests/far_servers.py)
id=5783a3e7-e373-51cd-8642-c83782b807c5
secs=${HOSTILE_SECONDS:-10}
parallel=${HOSTILE_PARALLEL:-40}
size=${HOSTILE_SIZE:-262144}
. scripts/bench-netns.sh
bench_netns obh$$ 2 3 11 12 13 14 15

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=vless.test \
  -addext subjectAltName=DNS:vless.test -keyout "$dir/site.key" -out "$dir/site.pem" 2>/dev/null
users='"settings":{"clients":[{"id":"'$id'"}],"decryption":"none"}'
# v2ray for the ordinary connection (10086), and one for the hostile ones
# (10096, and 10087 for WebSocket).
cat > "$dir/server.json" <<JSON
{"log":{"loglevel":"warning"},"inbounds":[
{"listen":"10.77.1.2","port":10086,"protocol":"vless",$users,"streamSettings":{"network":"tcp"}}],
"outbounds":[{"protocol":"freedom"}],"policy":{"levels":{"0":{"connIdle":3600}}}}
JSON
cat > "$dir/hostile.json" <<JSON
{"log":{"loglevel":"warning"},"inbounds":[
{"listen":"10.77.1.2","port":10096,"protocol":"vless",$users,"streamSettings":{"network":"tcp"}},
{"listen":"10.77.1.2","port":10087,"protocol":"vless",$users,"streamSettings":{"network":"ws",
"wsSettings":{"path":"/ws"}}}],
"outbounds":[{"protocol":"freedom"}],"policy":{"levels":{"0":{"connIdle":3600}}}}
JSON

# The REALITY servers (the X25519 private key is 01..20 hex), each with
# its own behaviour, in front of v2ray's plain TCP inbound (BACKEND).
low="nice -n 19"
reality_server() {  # PORT BACKEND FLAGS...
  local port=$1 backend=$2
  shift 2
  ip netns exec ${t}s $low "$reality" --listen 10.77.1.2:$port --backend 10.77.1.2:$backend \
    --key 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 --short-id 6ba85179e30d4fc2 \
    --site-cert "$dir/site.pem" --site-key "$dir/site.key" --site-log "$dir/site.log" "$@" \
    >/dev/null 2>&1 & pids+=($!)
}
reality_out() {  # TAG PORT
  echo '{"tag":"'$1'","protocol":"vless","settings":{"address":"10.77.1.2","port":'$2',"id":"'$id'",'\
'"encryption":"none"},"streamSettings":{"network":"tcp","security":"reality","realitySettings":'\
'{"serverName":"vless.test","fingerprint":"chrome","publicKey":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw",'\
'"shortId":"6ba85179e30d4fc2"}}},'
}
rule() { echo '{"type":"field","ip":["'$2'/32"],"outboundTag":"'$1'"},'; }

read -r -a kinds <<<"${HOSTILE_KINDS:-key-updates empty tickets ccs ws-pings}"
declare -A addr=([key-updates]=10.77.2.11 [empty]=10.77.2.12 [tickets]=10.77.2.13 [ccs]=10.77.2.14
  [ws-pings]=10.77.2.15)
low="" reality_server 11443 10086  # the ordinary one, at normal priority
reality_server 11451 10096 --key-updates 16
reality_server 11452 10096 --empty 20000
reality_server 11453 10096 --tickets 20000
reality_server 11454 10096 --handshake-ccs 1000
ip netns exec ${t}s $low "$pinger" 10.77.1.2 10088 10.77.1.2 10087 64 125 >/dev/null 2>&1 & pids+=($!)

eout=$(reality_out ordinary 11443; reality_out key-updates 11451; reality_out empty 11452
  reality_out tickets 11453; reality_out ccs 11454)
eout+='{"tag":"ws-pings","protocol":"vless","settings":{"address":"10.77.1.2","port":10088,"id":"'$id'",'
eout+='"encryption":"none"},"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}}'
erules=$(for k in key-updates empty tickets ccs ws-pings; do rule "$k" "${addr[$k]}"; done)
cat > "$dir/engine.json" <<JSON
{"log":{"loglevel":"info","access":"none"},"inbounds":[{"tag":"tun","protocol":"tun",
"settings":{"name":"${t}t","mtu":1400}}],"outbounds":[$eout],
"routing":{"domainStrategy":"AsIs","rules":[${erules%,}]}}
JSON

ip netns exec ${t}f python3 "$far" 10.77.2.2 >/dev/null 2>&1 & pids+=($!)
ip netns exec ${t}f iperf3 -s >/dev/null 2>&1 & pids+=($!)
ip netns exec ${t}f "$load" serve 0.0.0.0 8081 >/dev/null 2>&1 & pids+=($!)
ip netns exec ${t}s v2ray -config "$dir/server.json" >/dev/null 2>&1 & pids+=($!)
ip netns exec ${t}s $low v2ray -config "$dir/hostile.json" >/dev/null 2>&1 & pids+=($!)
sleep 1
bench_engine "$dir/engine.json" 10.77.2.0/24

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks
hz=$(getconf CLK_TCK)

# Page loads through one hostile kind, round after round, until stopped;
# then "LOADED FAILED" in $dir/KIND.count.
hostile() {
  local k=$1 ok=0 bad=0 out
  while [ ! -e "$dir/stop" ]; do
    out=$($C $low "$load" pages "${addr[$k]}" 8081 $((parallel * 2)) "$parallel" "$size" 2>/dev/null || true)
    read -r _ _ _ failed <<<"${out:-0 0 0 $((parallel * 2))}"
    ok=$((ok + parallel * 2 - failed)) bad=$((bad + failed))
  done
  echo "$ok $bad" >"$dir/$k.count"
}

# The engine's highest resident memory and descriptor count, sampled
# until $dir/NAME.done appears; then "MAX_RSS_MIB MAX_FDS" in $dir/NAME.
sample() {
  local maxfd=0 maxrss=0 fd rss
  while [ ! -e "$dir/$1.done" ]; do
    fd=$(ls "/proc/$eproc/fd" | wc -l)
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$eproc/status")
    [ "$fd" -gt "$maxfd" ] && maxfd=$fd
    [ "$rss" -gt "$maxrss" ] && maxrss=$rss
    sleep 0.2
  done
  echo "$((maxrss / 1024)) $maxfd" >"$dir/$1"
}

# The ordinary upload for $secs s. Prints "RATE_GBIT CPU_S" (the engine's
# CPU meanwhile).
upload() {
  local c0 c1 rate
  c0=$(cpu "$eproc")
  $C iperf3 -c 10.77.2.3 -t "$secs" -J >"$dir/iperf.json" 2>/dev/null || true
  c1=$(cpu "$eproc")
  rate=$(python3 -c 'import json,sys
try: print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))
except Exception: print("failed")' "$dir/iperf.json")
  echo "$rate $(awk -v t=$((c1 - c0)) -v hz="$hz" 'BEGIN {printf "%.1f", t / hz}')"
}

sample quiet & pids+=($!)
read -r q_rate q_cpu <<<"$(upload)"
touch "$dir/quiet.done"
for _ in $(seq 50); do [ -e "$dir/quiet" ] && break; sleep 0.1; done
read -r q_rss q_fd <"$dir/quiet"
echo "without hostile servers: upload ${q_rate} Gbit/s (${q_cpu} CPU s of the engine);" \
  "engine at most ${q_rss} MiB resident, $q_fd descriptors"

# The peaks of this run cover the hostile connections from their start to
# the end of their last round.
sample hostile & pids+=($!)
for k in "${kinds[@]}"; do hostile "$k" & pids+=($!); done
sleep 2  # the hostile connections under way
read -r h_rate h_cpu <<<"$(upload)"
touch "$dir/stop"
for k in "${kinds[@]}"; do
  for _ in $(seq 300); do [ -e "$dir/$k.count" ] && break; sleep 0.1; done
done
touch "$dir/hostile.done"
for _ in $(seq 50); do [ -e "$dir/hostile" ] && break; sleep 0.1; done
read -r h_rss h_fd <"$dir/hostile"
echo "with $((parallel * ${#kinds[@]})) hostile connections at once: upload ${h_rate} Gbit/s" \
  "(${h_cpu} CPU s of the engine); engine at most ${h_rss} MiB resident, $h_fd descriptors"
echo "page loads through each hostile server (completed, failed):"
for k in "${kinds[@]}"; do
  read -r ok bad <"$dir/$k.count" 2>/dev/null || { ok=?; bad=?; }
  echo "  $k: $ok, $bad"
done
sleep 1
echo "engine afterwards: $(ls "/proc/$eproc/fd" | wc -l) descriptors," \
  "$(( $(awk '/^VmRSS/ {print $2}' "/proc/$eproc/status") / 1024 )) MiB resident;" \
  "an ordinary fetch: $($C curl -s -m 3 http://10.77.2.2:8080/whoami || echo failed)"
echo "what the engine logged of them (lines, by cause):"
sed -E 's/^[0-9\/: ]+ +//; s/tcp [0-9.:]+ -> [0-9.:]+/tcp A -> B/' "$dir/engine.log" | grep -v ready |
  sort | uniq -c | sort -rn | head -12 | sed 's/^/  /' || true
