#!/usr/bin/env bash
# Fetches Debian's lwip source package once per version into a cache outside
# the checkout (ORLINQ_CACHE, default /var/cache/orlinq) and prints the path
# of the unpacked, unpatched tree. The build copies and patches it.
set -euo pipefail
cache=${ORLINQ_CACHE:-/var/cache/orlinq}
"$(dirname "$0")/enable-deb-src.sh"
version=$(apt-cache showsrc lwip 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1)
[[ -n $version ]] || { echo "lwip-source: no lwip source package known to apt" >&2; exit 1; }
dir=$cache/lwip-$version
if [[ ! -f $dir/.done ]]; then
  rm -rf "$dir" && mkdir -p "$dir/download"
  (cd "$dir/download" && apt-get source --download-only "lwip=$version" >/dev/null 2>&1)
  tarball=$(ls "$dir"/download/lwip_*.orig.tar.* | head -n1)
  tar -xf "$tarball" -C "$dir"
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n1)
  mv "$tree" "$dir/tree"
  touch "$dir/.done"
fi
echo "$dir/tree"
