#!/usr/bin/env bash
# The proxy engine's data path under a local flood, in namespaces of its
# own: c (the engine, and an unprivileged user flooding it), s (Debian's
# v2ray as the VLESS server, plain TCP), f (an HTTP target). For FLOOD_SECONDS
# (default 20) the user sends UDP to tens of thousands of distinct
# destinations (through the server and direct) and opens thousands of TCP
# connections to distinct addresses, while a normal HTTP fetch runs through
# the tunnel every half second. Prints the engine's highest descriptor count
# and resident memory (budget: under 2,048 and 64 MiB), how many normal
# fetches worked during and after the flood, and the limits the engine
# logged. A benchmark, not a test: nothing here fails on a figure.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${ENGINE:-build/linux/desktop/proxy/proxy-datapath}
[ -x "$engine" ] || { echo "build $engine first" >&2; exit 1; }
engine=$(realpath "$engine")
far=$(realpath desktop/proxy/tests/far_servers.py)
seconds=${FLOOD_SECONDS:-20}
id=5783a3e7-e373-51cd-8642-c83782b807c5
. scripts/bench-netns.sh
bench_netns obf$$ 2 130

cat > "$dir/server.json" <<JSON
{"log":{"loglevel":"warning"},"inbounds":[{"listen":"10.77.1.2","port":10086,"protocol":"vless",
"settings":{"clients":[{"id":"$id"}],"decryption":"none"},"streamSettings":{"network":"tcp"}}],
"outbounds":[{"protocol":"freedom"}]}
JSON
cat > "$dir/engine.json" <<JSON
{"log":{"loglevel":"warning","access":"none"},"inbounds":[{"tag":"tun","protocol":"tun",
"settings":{"name":"${t}t","mtu":1400},"sniffing":{"enabled":true,"routeOnly":true,
"destOverride":["http","tls","quic"]}}],"outbounds":[{"tag":"proxy","protocol":"vless",
"settings":{"address":"10.77.1.2","port":10086,"id":"$id","encryption":"none"},
"streamSettings":{"network":"tcp"}},{"tag":"direct","protocol":"freedom"}],
"routing":{"domainStrategy":"AsIs","rules":[{"type":"field","ip":["10.77.2.128/25"],"outboundTag":"direct"}]}}
JSON

# The flood: UDP to a new destination at each send (the server's side of
# 10.88.0.0/16 has no route, and 10.77.2.128/25 is the direct path to f),
# and TCP connections to distinct addresses, each left open.
cat > "$dir/flood.py" <<'PY'
import socket, sys, time, errno
end = time.time() + float(sys.argv[1])
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.setblocking(False)
held, sent, tried, i = [], 0, 0, 0
while time.time() < end:
    for _ in range(200):
        i += 1
        a = ("10.88.%d.%d" % (i // 250 % 250, i % 250 + 1), 1000 + i % 50000) if i % 3 else \
            ("10.77.2.%d" % (130 + i % 120), 1000 + i % 50000)
        try:
            udp.sendto(b"x" * 64, a); sent += 1
        except OSError:
            pass
    if tried < 4000:
        for _ in range(20):
            s = socket.socket(); s.setblocking(False)
            try:
                s.connect(("10.88.%d.%d" % (250 + tried // 250 % 5, tried % 250 + 1), 80))
            except OSError:
                pass
            held.append(s); tried += 1
    time.sleep(0.005)
print("flood: %d UDP datagrams to distinct destinations, %d TCP connections attempted" % (sent, tried))
PY

ip netns exec ${t}f python3 "$far" 10.77.2.2 >/dev/null 2>&1 & pids+=($!)
ip netns exec ${t}s v2ray -config "$dir/server.json" >/dev/null 2>&1 & pids+=($!)
bench_engine "$dir/engine.json" 10.77.2.0/24 10.88.0.0/16

# Normal traffic through the server: one fetch every half second.
fetches() {
  local ok=0 all=0
  while [ ! -e "$dir/$1.stop" ]; do
    all=$((all + 1))
    $C curl -s -m 3 -o /dev/null http://10.77.2.2:8080/whoami && ok=$((ok + 1))
    sleep 0.5
  done
  echo "$ok $all" >"$dir/$1.count"
}
fetches during & fpid=$!
maxfd=0 maxrss=0
$C setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$dir/flood.py" "$seconds" & flood=$!
while kill -0 "$flood" 2>/dev/null; do
  fd=$(ls "/proc/$eproc/fd" | wc -l)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$eproc/status")
  [ "$fd" -gt "$maxfd" ] && maxfd=$fd
  [ "$rss" -gt "$maxrss" ] && maxrss=$rss
  sleep 0.5
done
wait "$flood" || true
touch "$dir/during.stop"; wait "$fpid" || true
fetches after & fpid=$!
sleep 5
touch "$dir/after.stop"; wait "$fpid" || true
read -r dok dall <"$dir/during.count"
read -r aok aall <"$dir/after.count"
echo "engine, highest during the flood: $maxfd descriptors, $((maxrss / 1024)) MiB resident (budget 2048, 64)"
echo "engine, 5 s after: $(ls "/proc/$eproc/fd" | wc -l) descriptors, $(( $(awk '/^VmRSS/ {print $2}' "/proc/$eproc/status") / 1024 )) MiB"
echo "normal fetches through the tunnel: $dok of $dall during the flood, $aok of $aall after"
echo "limits the engine logged:"
grep -E "at once|from .* the least|waiting for far sides|new flows a second" "$dir/engine.log" | sed 's/^/  /' || echo "  none"
