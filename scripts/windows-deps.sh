#!/usr/bin/env bash
# Cross-builds the Windows libraries that Debian has no mingw package of, from
# Debian's source packages, into DIR/prefix. Cached: a finished build is kept.
set -euo pipefail
dir=${1:?usage: windows-deps.sh DIR}
mkdir -p "$dir/prefix"
