#!/usr/bin/env bash
# Makes a minimal Debian 13 (trixie) tree with debootstrap, holding OpenSSL
# 3.5's command line and nginx with its stream module: TLS peers of current
# stacks that the tests run (Debian 12 has OpenSSL 3.0 and no post-quantum
# groups). Prints the tree's path on its last line.
#
#   scripts/debian13-tree.sh [DIR]     (default /var/cache/orlinq/debian13)
#
# The tree is DIR/tree, built once and reused while its stamp (the suite and
# the package list) matches; one run at a time under DIR/.lock, a second
# waits and then finds it done. debootstrap checks the archive's Release
# signature against Debian's archive keyring (Debian 12's keyring holds the
# trixie keys) and every package against the Release's hashes; a run whose
# log does not show a valid signature fails.
#
# Nothing is started on this machine's network and nothing is left mounted:
# the packages are fetched and unpacked first, then installed by
# debootstrap's second stage (which forbids starting services while it
# runs: a policy-rc.d and a stand-in start-stop-daemon) inside fresh network
# and mount namespaces, where a package's scripts reach no network and
# whatever is mounted ends with the namespace. The tests run the tree's
# programs through the tree's dynamic loader with the tree's library path,
# so no chroot is needed.
set -euo pipefail
dir=${1:-/var/cache/orlinq/debian13}
suite=trixie
mirror=http://deb.debian.org/debian
# Another keyring may be named (the script's own test does), never none.
keyring=${DEBIAN13_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}
packages=openssl,nginx,libnginx-mod-stream
stamp_text="suite=$suite packages=$packages variant=minbase"

say() { echo "debian13-tree: $*" >&2; }
fail() { say "$*"; exit 1; }

command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/setup.sh installs it)"
[[ -r $keyring ]] || fail "the keyring $keyring is missing (package debian-archive-keyring)"
[[ -r /usr/share/debootstrap/scripts/$suite ]] || fail "this debootstrap does not know $suite"

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
exec 9>"$dir/.lock"
flock 9

tree=$dir/tree
if [[ -f $dir/stamp && $(cat "$dir/stamp") == "$stamp_text" && -x $tree/usr/bin/openssl ]]; then
  say "reused $tree"
  echo "$tree"
  exit 0
fi

# The trixie signing key must be in the keyring debootstrap checks against.
gnupg_home=$(mktemp -d)
if ! GNUPGHOME=$gnupg_home gpg --show-keys "$keyring" 2>/dev/null | grep -q "(13/$suite)"; then
  rm -rf "$gnupg_home"
  fail "$keyring has no key for Debian 13 ($suite); update debian-archive-keyring"
fi
rm -rf "$gnupg_home"

new=$dir/tree.new
log=$dir/debootstrap.log
# Anything a failed run left mounted below the new tree is unmounted first.
unmount_below() {
  local m
  awk -v p="$1/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r m; do umount -l "$m" || true; done
}
trap 'unmount_below "$new"' EXIT
unmount_below "$new"
rm -rf "$new" "$dir/stamp"

say "downloading Debian 13 ($suite) with $packages (log: $log)"
if ! debootstrap --foreign --variant=minbase --include="$packages" --keyring="$keyring" \
  "$suite" "$new" "$mirror" >"$log" 2>&1; then
  tail -n 5 "$log" >&2
  fail "debootstrap could not fetch $suite (see $log)"
fi
grep -q '^I: Valid Release signature' "$log" ||
  fail "debootstrap did not report a valid Release signature (see $log)"

say "installing in the new tree, without network"
if ! unshare --net --mount --fork chroot "$new" /debootstrap/debootstrap --second-stage >>"$log" 2>&1; then
  tail -n 5 "$log" >&2
  fail "the packages did not install (see $log)"
fi
unmount_below "$new"

for f in usr/bin/openssl usr/sbin/nginx usr/lib/nginx/modules/ngx_stream_module.so; do
  [[ -e $new/$f ]] || fail "the new tree has no /$f (see $log)"
done
version=$(chroot "$new" /usr/bin/openssl version 2>/dev/null || true)
[[ $version == "OpenSSL 3.5."* ]] || fail "the tree's openssl is '$version', not 3.5"
rm -rf "$new/var/cache/apt/archives/"*.deb

rm -rf "$tree"
mv "$new" "$tree"
echo "$stamp_text" >"$dir/stamp"
say "made $tree ($version)"
echo "$tree"
