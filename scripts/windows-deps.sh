#!/usr/bin/env bash
# Cross-builds the Windows libraries that Debian has no mingw package of, from
# Debian's source packages, into DIR/prefix. Cached: a finished build is kept
# until Debian's source package has another version.
set -euo pipefail
dir=${1:?usage: windows-deps.sh DIR}
mkdir -p "$dir/prefix" "$dir/stamps"
prefix=$(cd "$dir/prefix" && pwd)
source "$(dirname "$0")/deps-stamp.sh"
"$(dirname "$0")/enable-deb-src.sh"

# The version of source package NAME to build; stops when apt knows none.
version_of() {
  local v
  v=$(deps_version "$1")
  [[ -n $v ]] || { echo "windows-deps: no $1 source package known to apt" >&2; exit 1; }
  echo "$v"
}

# Debian's posix-thread flavour of the cross compiler, the one the project uses.
cc=x86_64-w64-mingw32-gcc-posix
command -v "$cc" >/dev/null || cc=x86_64-w64-mingw32-gcc

# Unpacks version VERSION of Debian's source package NAME into DIR/src/NAME;
# prints the tree.
unpack() {
  local src=$dir/src/$1
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get source --download-only "$1=$2" >/dev/null)
  tar -xf "$(ls "$src"/"$1"_*.orig.tar.* | head -n1)" -C "$src"
  find "$src" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# libsodium (the AmneziaWG device's X25519 and AEADs). A build from before
# the stamps counts when its library is there.
version=$(version_of libsodium)
if ! deps_built "$dir" libsodium "$version" "$prefix/lib/libsodium.a"; then
  tree=$(unpack libsodium "$version")
  (cd "$tree" && ./autogen.sh -s >/dev/null 2>&1 &&
    ./configure --host=x86_64-w64-mingw32 CC="$cc" --disable-shared --prefix="$prefix" >/dev/null &&
    make -j2 >/dev/null 2>&1 && make install >/dev/null)
  deps_stamp "$dir" libsodium "$version"
fi

# OpenSSL used to be built here (3.0, from Debian 12); it now comes from
# scripts/openssl.sh. An old copy is removed so its headers cannot shadow
# the new ones on the include path this prefix shares with libsodium.
if [[ -f $dir/stamps/openssl || -d $prefix/include/openssl ]]; then
  rm -rf "$prefix/include/openssl" "$prefix"/lib/lib{ssl,crypto}.a "$prefix"/lib/pkgconfig/{openssl,libssl,libcrypto}.pc \
    "$prefix/lib/engines-3" "$prefix/lib/ossl-modules" "$dir/stamps/openssl"
fi
