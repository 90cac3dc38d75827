# Sourced by the scripts that run the helper against a server peer on this
# machine: two network namespaces joined by a veth pair, and a clean-up on
# exit that stops the background processes started (their pids in `pids`),
# deletes the namespaces and the temporary folder `$tmp`.
#
# netns_pair CLI SRV VETH_CLI VETH_SRV NET
#   namespaces CLI and SRV (any left by an earlier run are removed first),
#   veth VETH_CLI in CLI with 192.168.NET.1/24 and a default route via
#   192.168.NET.2, which VETH_SRV holds in SRV; loopback up in both.

pids=()
netns_names=()

netns_cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "${netns_names[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [[ -n ${tmp:-} ]] && rm -rf "$tmp"
  return 0
}

netns_pair() {
  local cli=$1 srv=$2 vc=$3 vs=$4 net=$5
  netns_names+=("$cli" "$srv")
  ip netns del "$cli" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns add "$cli"
  ip netns add "$srv"
  ip link add "$vc" netns "$cli" type veth peer name "$vs" netns "$srv"
  ip -n "$cli" addr add "192.168.$net.1/24" dev "$vc"
  ip -n "$srv" addr add "192.168.$net.2/24" dev "$vs"
  for ns in "$cli" "$srv"; do ip -n "$ns" link set lo up; done
  ip -n "$cli" link set "$vc" up
  ip -n "$srv" link set "$vs" up
  ip -n "$cli" route add default via "192.168.$net.2"
}
