#!/usr/bin/env bash
# Cross-builds the Windows libraries that Debian has no mingw package of, from
# Debian's source packages, into DIR/prefix. Cached: a finished build is kept.
set -euo pipefail
dir=${1:?usage: windows-deps.sh DIR}
mkdir -p "$dir/prefix"
prefix=$(cd "$dir/prefix" && pwd)

mkdir -p "$dir/stamps"
# Each library is built once; its stamp says it is complete.
built() { [[ -f $dir/stamps/$1 ]]; }
stamp() { touch "$dir/stamps/$1"; }

# Debian's posix-thread flavour of the cross compiler, the one the project uses.
cc=x86_64-w64-mingw32-gcc-posix
command -v "$cc" >/dev/null || cc=x86_64-w64-mingw32-gcc

# Unpacks Debian's source package NAME into DIR/src/NAME; prints the tree.
unpack() {
  "$(dirname "$0")/enable-deb-src.sh"
  local src=$dir/src/$1
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get source --download-only "$1" >/dev/null)
  tar -xf "$(ls "$src"/"$1"_*.orig.tar.* | head -n1)" -C "$src"
  find "$src" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# libsodium (the AmneziaWG device's X25519 and AEADs). A build from before
# the stamps counts when its library is there.
[[ -f $prefix/lib/libsodium.a ]] && ! built libsodium && stamp libsodium
if ! built libsodium; then
  tree=$(unpack libsodium)
  (cd "$tree" && ./autogen.sh -s >/dev/null 2>&1 &&
    ./configure --host=x86_64-w64-mingw32 CC="$cc" --disable-shared --prefix="$prefix" >/dev/null &&
    make -j2 >/dev/null 2>&1 && make install >/dev/null)
  stamp libsodium
fi

# OpenSSL used to be built here (3.0, from Debian 12); it now comes from
# scripts/openssl.sh. An old copy is removed so its headers cannot shadow
# the new ones on the include path this prefix shares with libsodium.
if built openssl || [[ -d $prefix/include/openssl ]]; then
  rm -rf "$prefix/include/openssl" "$prefix"/lib/lib{ssl,crypto}.a "$prefix"/lib/pkgconfig/{openssl,libssl,libcrypto}.pc \
    "$prefix/lib/engines-3" "$prefix/lib/ossl-modules" "$dir/stamps/openssl"
fi
