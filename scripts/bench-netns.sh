# Sourced by the proxy engine's benchmarks: three namespaces of their own,
# c (the client side, where the engine runs), s (the VLESS server), f (the
# far targets), joined by veth pairs and routed through s; every process the
# caller adds to `pids` and the namespaces go on exit.
#   bench_netns PREFIX FAR_ADDRESS...   (10.77.2.x addresses in f)
#   bench_engine CONFIG ROUTE... [-- ENGINE_ARGS...]
#     starts $engine in c over its TUN interface ${t}t, routes ROUTEs into
#     it, waits for a first HTTP answer from 10.77.2.2:8080 through it; sets
#     epid, eproc (the engine's process) and first (ms from start to that
#     answer).
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"  # thousands of connections on each side
dir=$(mktemp -d)
chmod 755 "$dir"
pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in c s f; do ip netns del "$t$n" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM  # the clean-up runs on these too

bench_netns() {
  t=$1
  shift
  C="ip netns exec ${t}c"
  for n in c s f; do ip netns add "$t$n"; ip -n "$t$n" link set lo up; done
  ip link add ${t}c0 netns ${t}c type veth peer name ${t}s0 netns ${t}s
  ip link add ${t}s1 netns ${t}s type veth peer name ${t}f0 netns ${t}f
  ip -n ${t}c addr add 10.77.1.1/24 dev ${t}c0
  ip -n ${t}s addr add 10.77.1.2/24 dev ${t}s0
  ip -n ${t}s addr add 10.77.2.1/24 dev ${t}s1
  for a in "$@"; do ip -n ${t}f addr add "10.77.2.$a/24" dev ${t}f0; done
  ip -n ${t}c link set ${t}c0 up
  ip -n ${t}s link set ${t}s0 up
  ip -n ${t}s link set ${t}s1 up
  ip -n ${t}f link set ${t}f0 up
  ip netns exec ${t}s sysctl -qw net.ipv4.ip_forward=1
  ip -n ${t}c route add default via 10.77.1.2
  ip -n ${t}f route add default via 10.77.2.1
}

bench_engine() {
  local config=$1 routes=() args=() r
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do routes+=("$1"); shift; done
  [ $# -gt 0 ] && shift && args=("$@")
  start=$(date +%s%N)
  $C "$engine" "${args[@]}" "$config" ${t}c0 >"$dir/engine.log" 2>&1 & epid=$!; pids+=($epid)
  for _ in $(seq 500); do grep -q ready "$dir/engine.log" 2>/dev/null && break; sleep 0.01; done
  ip -n ${t}c addr add 169.254.10.1/30 dev ${t}t
  ip -n ${t}c link set ${t}t up
  for r in "${routes[@]}"; do ip -n ${t}c route add "$r" dev ${t}t; done
  until $C curl -s -m 1 -o /dev/null http://10.77.2.2:8080/whoami; do sleep 0.01; done
  first=$(( ($(date +%s%N) - start) / 1000000 ))
  eproc=$(pgrep -P "$epid" -n || echo "$epid")
}
