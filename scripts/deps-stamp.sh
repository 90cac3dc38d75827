# Sourced by windows-deps.sh: each cross-built library's stamp,
# DIR/stamps/NAME, holds the version of Debian's source package NAME it was
# built from, so a library is rebuilt when Debian's version changes.
#
# deps_version NAME                  the newest version of NAME apt knows
# deps_built DIR NAME VERSION [LIB]  true when NAME's stamp says VERSION
# deps_stamp DIR NAME VERSION        records that VERSION is built

deps_version() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1
}

deps_built() {
  local dir=$1 name=$2 version=$3 lib=${4:-} stamp=$1/stamps/$2 dsc
  if [[ ! -s $stamp ]]; then
    # A build from before the stamps held versions (an empty stamp, or for
    # LIB no stamp at all): its version is that of the source package still
    # unpacked beside it; without one it is rebuilt.
    dsc=$(ls "$dir/src/$name/${name}"_*.dsc 2>/dev/null | head -n1)
    if [[ -n $dsc ]] && [[ -e $stamp || (-n $lib && -f $lib) ]]; then
      sed -n 's/^Version: //p' "$dsc" | head -n1 >"$stamp"
    fi
  fi
  [[ -s $stamp && $(<"$stamp") == "$version" ]]
}

deps_stamp() {
  mkdir -p "$1/stamps"
  echo "$3" >"$1/stamps/$2"
}
