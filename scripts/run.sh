#!/usr/bin/env bash
# Installs what is needed, builds the Linux helper and runs it in the
# foreground on a control socket under build/programdata, then shows the
# control client talking to it. Ctrl-C stops the helper as a service stop
# would. ORLINQ_RUN_ONCE=1 stops it right after the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j"$(nproc)" --target helper orlinq-ctl

export ProgramData="$PWD/build/programdata"
socket="$ProgramData/Orlinq/helper.sock"
helper=build/linux/desktop/helper/host/helper
ctl=build/linux/desktop/tools/orlinq-ctl

"$helper" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done

show() { echo "\$ orlinq-ctl $*"; "$ctl" "$socket" "$@" || true; }
echo "helper running (pid $pid), control socket $socket"
show status
show up examples/up-awg.json
show down

if [ "${ORLINQ_RUN_ONCE:-}" = 1 ]; then
  kill -TERM $pid
else
  echo "helper keeps running; press Ctrl-C to stop it"
fi
while kill -0 $pid 2>/dev/null; do wait $pid || true; done
[ -e "$socket" ] && echo "socket left behind: $socket" || echo "helper stopped; socket removed"
