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
