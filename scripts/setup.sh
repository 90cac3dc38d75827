#!/usr/bin/env bash
# Installs everything the builds, the tests and the benchmarks need, from
# Debian's archive. Safe to run again; it skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsodium-dev libmnl-dev libasio-dev openssl
  g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth xfonts-base
  librsvg2-bin icoutils
  autoconf automake libtool dpkg-dev
  libclang-rt-dev
  iproute2 iputils-ping iperf3 tcpdump ethtool wireguard-go wireguard-tools python3
  v2ray iptables dnsutils curl
  heaptrack
  python3-cryptography
  chromium
  debootstrap debian-archive-keyring gpg
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# OpenSSL 3.5 for the Linux build, from Debian 13's source package (kept
# under /var/cache/orlinq; built once per version).
"$(dirname "$0")/openssl.sh" /var/cache/orlinq/openssl linux >/dev/null

# Node.js packages the tests check our code against (an independent
# ML-KEM-768), at the versions and hashes their lock file pins.
command -v npm >/dev/null || { apt-get update -qq && apt-get install -y -qq --no-install-recommends nodejs npm; }
node_dir="$(cd "$(dirname "$0")/.." && pwd)/desktop/tls13/tests/node"
if [[ ! -d $node_dir/node_modules || $node_dir/package-lock.json -nt $node_dir/node_modules ]]; then
  (cd "$node_dir" && npm ci --silent --no-audit --no-fund)
fi
