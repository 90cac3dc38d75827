#!/usr/bin/env bash
# Ctrl-C in the middle of scripts/run.sh leaves nothing behind: starts it
# (default: all parts), sends SIGINT to its process group as a terminal does
# once the output shows MARK (default: the proxy engine's first transfer),
# and checks that no namespace of the run and no process it started is left.
#   scripts/tests/run-interrupt-test.sh [PART [MARK]]       (root)
set -euo pipefail
cd "$(dirname "$0")/../.."
part=${1:-all} mark=${2:-"tls: TCP transfer through the tunnel"}
# run.sh's temporary files go under a folder of this test's own, so every
# process it starts names this checkout or that folder on its command line.
scratch=$(mktemp -d /tmp/orlinq-run-test.XXXXXX)
out=$scratch.out
trap 'rm -rf "$scratch" "$out"' EXIT

TMPDIR=$scratch setsid scripts/run.sh "$part" >"$out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -qF "$mark" "$out" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.5
done
grep -qF "$mark" "$out" || { echo "FAIL: run.sh never reached \"$mark\""; cat "$out"; exit 1; }
kill -INT -- -$pid
status=0
wait $pid || status=$?
echo "run.sh ended with status $status after Ctrl-C at \"$mark\""

failed=0
left=$(ip netns list | grep -E '^orlinq-(cli|srv|pcli|psrv|pfar)\b' || true)
[[ -z $left ]] || { echo "FAIL: namespaces left: $left"; failed=1; }
# The processes run.sh starts, by their command lines.
procs=$(pgrep -af "$PWD/(build/linux|desktop)/|$scratch/" | grep -v run-interrupt-test || true)
[[ -z $procs ]] || { echo "FAIL: processes left:"; echo "$procs"; failed=1; }
[[ ! -e /var/run/wireguard/awgsrv.sock ]] || { echo "FAIL: awgsrv.sock left"; failed=1; }
# The interrupted step may end first and fail the script (iperf3 exits 1).
((status != 0)) || { echo "FAIL: run.sh ended with status 0"; failed=1; }
((failed == 0)) && echo "nothing left behind"
exit $failed
