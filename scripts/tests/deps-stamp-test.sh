#!/usr/bin/env bash
# The cross-built libraries' stamps (scripts/deps-stamp.sh) on a scratch
# folder with a fake library: a stamp counts only for its own version, and a
# build from before the stamps held versions takes the version of the source
# package unpacked beside it.
set -euo pipefail
source "$(dirname "$0")/../deps-stamp.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
check() { # WANT (built|rebuild) NAME VERSION [LIB]: what deps_built should say
  local want=$1 got=rebuild
  shift
  deps_built "$dir" "$@" && got=built
  if [[ $got != "$want" ]]; then
    echo "FAIL: $* gave $got, expected $want (stamp: $(cat "$dir/stamps/$1" 2>/dev/null || echo none))"
    failed=1
  fi
}
mkdir -p "$dir/stamps" "$dir/src/fake" "$dir/prefix/lib"

# Nothing built yet.
check rebuild fake 1.0-1
deps_stamp "$dir" fake 1.0-1
check built fake 1.0-1
# Debian's version moved on.
check rebuild fake 1.0-2
deps_stamp "$dir" fake 1.0-2
check built fake 1.0-2

# An empty stamp from before: the unpacked source package says 1.0-1.
printf 'Format: 3.0 (quilt)\nSource: fake\nVersion: 1.0-1\n' >"$dir/src/fake/fake_1.0-1.dsc"
: >"$dir/stamps/fake"
check built fake 1.0-1
: >"$dir/stamps/fake"
check rebuild fake 1.0-2
# No stamp, but the library is there: the same, when asked with LIB.
rm "$dir/stamps/fake"
check rebuild fake 1.0-1
: >"$dir/prefix/lib/libfake.a"
check built fake 1.0-1 "$dir/prefix/lib/libfake.a"
# An empty stamp without its source package is not trusted.
rm -r "$dir/src/fake"
: >"$dir/stamps/fake"
check rebuild fake 1.0-1

((failed == 0)) && echo "deps-stamp: all cases pass"
exit $failed
