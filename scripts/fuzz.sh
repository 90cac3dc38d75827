#!/usr/bin/env bash
# Fuzzes the proxy engine's configuration reader and build together for the
# given number of seconds (default 60), with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer. Starts from the seed corpus in the tree;
# what it finds new is kept under build/fuzz/corpus, a crashing input under
# build/fuzz/ (crash-*).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORLINQ_TESTS=OFF -DORLINQ_BENCHMARKS=OFF >/dev/null
cmake --build build/fuzz -j2 --target proxy_config_fuzz

mkdir -p build/fuzz/corpus
cd build/fuzz
UBSAN_OPTIONS=print_stacktrace=1 ./desktop/proxy/fuzz/proxy_config_fuzz \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  corpus ../../desktop/proxy/fuzz/corpus

# The device's set text and inbound datagrams, and the TUN offload path.
cmake --build . -j2 --target awg_set_text_fuzz awg_datagram_fuzz tun_offload_fuzz
for t in awg/fuzz/awg_set_text_fuzz:set_text awg/fuzz/awg_datagram_fuzz:datagrams tun/fuzz/tun_offload_fuzz:.; do
  target=${t%%:*} seeds=../../desktop/${target%/*}/corpus/${t##*:}
  mkdir -p "corpus-${target##*/}"
  UBSAN_OPTIONS=print_stacktrace=1 "./desktop/$target" -max_total_time="$seconds" -max_len=65536 \
    -timeout=60 -rss_limit_mb=2048 "corpus-${target##*/}" "$seeds"
done
