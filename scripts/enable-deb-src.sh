#!/usr/bin/env bash
# Lets apt fetch Debian's source packages (the libraries the project builds
# itself from them), once: adds deb-src beside deb and refreshes the lists.
set -euo pipefail
sources=/etc/apt/sources.list.d/debian.sources
if ! grep -q '^Types:.*deb-src' "$sources"; then
  sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources"
  apt-get update -qq
fi
