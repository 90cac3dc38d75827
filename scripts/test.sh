#!/usr/bin/env bash
# Installs what is needed, builds the Linux, sanitizer and Windows builds, and
# runs every test: natively, under ASan+UBSan, and the Windows test binaries
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

# Compiler cache shared by every checkout on this machine: paths below the
# checkout are made relative and the build folder is left out of the key, so
# a fresh clone reuses what an earlier one built.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

echo "== Linux build"
cmake -S . -B build/linux -G Ninja "${cache[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j"$jobs"
ctest --test-dir build/linux -j"$jobs" --timeout 600

echo "== clang build: lock annotations checked (-Wthread-safety)"
cmake -S . -B build/clang -G Ninja "${cache[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORLINQ_TESTS=OFF -DORLINQ_BENCHMARKS=OFF >/dev/null
cmake --build build/clang -j"$jobs"

echo "== fuzz targets, a few seconds each (scripts/fuzz.sh SECONDS runs them long)"
scripts/fuzz.sh 5

echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja "${cache[@]}" -DCMAKE_BUILD_TYPE=Debug -DORLINQ_SANITIZE=ON \
  -DORLINQ_BENCHMARKS=OFF >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --timeout 900 -LE benchmark

echo "== Windows build (mingw-w64), tests under Wine"
# Cross-built libraries are kept outside the checkout: they take minutes to build.
deps=/var/cache/orlinq/windows-deps
scripts/windows-deps.sh "$deps"
scripts/openssl.sh /var/cache/orlinq/openssl windows >/dev/null
cmake -S . -B build/windows -G Ninja "${cache[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DORLINQ_WINDOWS_DEPS="$deps/prefix" >/dev/null
cmake --build build/windows -j"$jobs"
export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all
# A crashing program must fail its test rather than wait on Wine's crash
# dialog. Wine's desktop keeps the display its session's first program had,
# so a session left from an earlier run is ended first, and the one that
# turns the dialog off is let end before the tests start theirs.
wineserver -k 2>/dev/null || true
wineserver -w
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
wineserver -w
# The launcher's tests open windows, so the Windows tests run on a virtual X
# server.
xvfb-run --auto-servernum ctest --test-dir build/windows --timeout 300
