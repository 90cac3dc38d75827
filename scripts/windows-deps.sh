#!/usr/bin/env bash
# Cross-builds the Windows libraries that Debian has no mingw package of, from
# Debian's source packages, into DIR/prefix. Cached: a finished build is kept.
set -euo pipefail
dir=${1:?usage: windows-deps.sh DIR}
mkdir -p "$dir/prefix"
prefix=$(cd "$dir/prefix" && pwd)

# libsodium (the AmneziaWG device's X25519 and AEADs).
if [[ ! -f $prefix/lib/libsodium.a ]]; then
  "$(dirname "$0")/enable-deb-src.sh"
  src=$dir/src/libsodium
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get source --download-only libsodium >/dev/null)
  tarball=$(ls "$src"/libsodium_*.orig.tar.* | head -n1)
  tar -xf "$tarball" -C "$src"
  tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d | head -n1)
  # Debian's posix-thread flavour of the cross compiler, the one the project uses.
  cc=x86_64-w64-mingw32-gcc-posix
  command -v "$cc" >/dev/null || cc=x86_64-w64-mingw32-gcc
  (cd "$tree" && ./autogen.sh -s >/dev/null 2>&1 &&
    ./configure --host=x86_64-w64-mingw32 CC="$cc" --disable-shared --prefix="$prefix" >/dev/null &&
    make -j"$(nproc)" >/dev/null 2>&1 && make install >/dev/null)
fi
