#!/usr/bin/env bash
# scripts/debian13-tree.sh refuses, before fetching anything, to make a tree
# it could not verify: with a keyring that lacks Debian 13's signing key
# (Debian 12's own stable key alone) or with no keyring at all it fails,
# says why, and leaves no tree and no stamp.
set -euo pipefail
script=$(dirname "$0")/../debian13-tree.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
expect_refusal() { # KEYRING MESSAGE
  local out status=0
  out=$(DEBIAN13_KEYRING=$1 "$script" "$dir/cache" 2>&1) || status=$?
  if ((status == 0)) || [[ $out != *"$2"* ]]; then
    echo "FAIL: with $1: status $status, output: $out"
    failed=1
  fi
  if [[ -e $dir/cache/tree || -e $dir/cache/tree.new || -e $dir/cache/stamp ]]; then
    echo "FAIL: with $1: something was made in $dir/cache"
    failed=1
  fi
}
command -v debootstrap >/dev/null || { echo "debootstrap is not installed (scripts/setup.sh installs it)"; exit 1; }
old=/usr/share/keyrings/debian-archive-bookworm-stable.gpg
[[ -r $old ]] || { echo "FAIL: $old is missing (package debian-archive-keyring)"; exit 1; }
expect_refusal "$old" "has no key for Debian 13 (trixie)"
expect_refusal "$dir/none.gpg" "the keyring $dir/none.gpg is missing"
exit $failed
