#!/usr/bin/env bash
# Builds OpenSSL 3.5 (the LTS series: ML-KEM and ML-DSA) as static libraries
# from Debian 13's source package, for the Linux or the Windows build, into
# DIR/<version>/<system>, points DIR/<system> at it (where the CMake build
# looks by default), and prints that prefix on its last line.
#
#   scripts/openssl.sh DIR linux|windows
#
# Debian 12 has OpenSSL 3.0 only. The source comes through a private apt
# configuration that knows one source-only entry for Debian 13 and nothing
# else, so no binary package from Debian 13 can reach this machine. apt
# checks the signature of the archive's index and every file's hash against
# it; the .dsc's own checksums are checked again here before unpacking. The
# index can name a version whose files the mirror no longer (or not yet)
# serves: the versions of the series are tried newest first, each failure
# said, and the script fails if none can be had. A finished build is kept,
# stamped by the source package's version.
set -euo pipefail
dir=${1:?usage: openssl.sh DIR linux|windows}
system=${2:?usage: openssl.sh DIR linux|windows}
series=3.5
case $system in linux | windows) ;; *) echo "openssl.sh: unknown system '$system'" >&2; exit 2 ;; esac
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

say() { echo "openssl $series: $*" >&2; }

# One run at a time (they share the apt folder): a second waits, then finds
# its build done or makes it.
exec 9>"$dir/.lock"
flock 9

# The private apt configuration: Debian 13's sources only, its own lists.
apt_dir=$dir/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/empty.list"
cat >"$apt_dir/parts/debian13-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/empty.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Get::Only-Source=true")

# The versions of the series that Debian 13 lists, newest first. The index is
# refreshed when it is older than a day or names no version of the series.
versions() {
  apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null |
    sed -n 's/^Version: //p' | grep "^$series\." | sort -uVr || true
}
if [[ -z $(find "$apt_dir/lists" -name '*Sources*' -mtime -1 2>/dev/null) || -z $(versions) ]]; then
  apt-get "${apt_opts[@]}" update -qq || { say "cannot read Debian 13's source index"; exit 1; }
fi
mapfile -t candidates < <(versions)
((${#candidates[@]})) || { say "Debian 13's source index names no $series version of openssl"; exit 1; }

# A finished build of a listed version needs nothing fetched.
for v in "${candidates[@]}"; do
  prefix=$dir/$v/$system
  if [[ -f $prefix/.complete ]]; then
    ln -sfn "$prefix" "$dir/$system"
    say "$v for $system (cached)"
    echo "$prefix"
    exit 0
  fi
done

# Fetches and checks the source of one version into DIR/<version>/src.
fetch() {
  local v=$1 src=$dir/$1/src
  if [[ -f $src/.verified ]]; then return 0; fi
  rm -rf "$src" && mkdir -p "$src"
  if ! (cd "$src" && apt-get "${apt_opts[@]}" source --download-only "openssl=$v" >"$src/apt.log" 2>&1); then
    say "$v: the archive did not serve it ($(grep -m1 -o '[0-9]\{3\} [A-Za-z ]*' "$src/apt.log" || echo 'download failed'))"
    return 1
  fi
  local dsc
  dsc=$(ls "$src"/openssl_*.dsc)
  # Every file the .dsc names, with the size and SHA-256 it gives.
  local listed=0
  while read -r sum size name; do
    [[ -n $name ]] || continue
    [[ $(stat -c %s "$src/$name") == "$size" ]] || { say "$v: $name has the wrong size"; return 1; }
    echo "$sum  $src/$name" | sha256sum -c --quiet - || { say "$v: $name fails its checksum"; return 1; }
    listed=$((listed + 1))
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  ((listed >= 2)) || { say "$v: the .dsc lists no source files"; return 1; }
  touch "$src/.verified"
}

chosen=
for v in "${candidates[@]}"; do
  if fetch "$v"; then chosen=$v; break; fi
done
[[ -n $chosen ]] || { say "no version of the series could be fetched and verified; nothing built"; exit 1; }
say "building $chosen for $system"

src=$dir/$chosen/src
build=$dir/$chosen/build-$system
prefix=$dir/$chosen/$system
rm -rf "$build" "$prefix" && mkdir -p "$build"
tar -xf "$(ls "$src"/openssl_*.orig.tar.*z | head -n1)" -C "$build" --strip-components=1
# Debian's patches on top of the upstream release (security fixes among them).
tar -xf "$(ls "$src"/openssl_*.debian.tar.*)" -C "$build"
(cd "$build" && while read -r patch; do
  [[ -z $patch || $patch == \#* ]] && continue
  patch -p1 -s <"debian/patches/$patch"
done <debian/patches/series)

common=(no-shared no-tests no-docs no-apps "--prefix=$prefix" --libdir=lib)
case $system in
  linux)
    (cd "$build" && ./Configure linux-x86_64 "${common[@]}" >"$build/configure.log") ;;
  windows)
    cc=x86_64-w64-mingw32-gcc-posix
    command -v "$cc" >/dev/null || cc=x86_64-w64-mingw32-gcc
    (cd "$build" && ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
      CC="${cc#x86_64-w64-mingw32-}" "${common[@]}" >"$build/configure.log") ;;
esac
(cd "$build" && make -j"$(nproc)" build_libs >"$build/make.log" 2>&1 && make install_dev >>"$build/make.log" 2>&1) ||
  { say "build failed: see $build/make.log"; exit 1; }
echo "$chosen" >"$prefix/.complete"
rm -rf "$build"
ln -sfn "$prefix" "$dir/$system"
say "$chosen for $system built"
echo "$prefix"
