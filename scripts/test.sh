#!/usr/bin/env bash
# Installs what is needed, builds the Linux, sanitizer and Windows builds, and
# runs every test: natively, under ASan+UBSan, and the Windows test binaries
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Each stage's time, printed at the end (also when a stage fails).
timings=() stage_name= stage_start=0
end_stage() {
  [[ -n $stage_name ]] || return 0
  local s=$((SECONDS - stage_start))
  timings+=("$(printf '%4dm%02ds  %s' $((s / 60)) $((s % 60)) "$stage_name")")
  stage_name=
}
stage() {
  end_stage
  stage_name=$1 stage_start=$SECONDS
  echo "== $1"
}
print_timings() {
  end_stage
  echo "== time per stage"
  printf '%s\n' "${timings[@]}"
  printf '%4dm%02ds  in all\n' $((SECONDS / 60)) $((SECONDS % 60))
}
trap print_timings EXIT

stage "set-up (Debian packages)"
scripts/setup.sh
stage "Debian 13 tree (made once): OpenSSL 3.5 and nginx as the tests' TLS peers"
scripts/debian13-tree.sh /var/cache/orlinq/debian13 >/dev/null

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

# Compiler cache shared by every checkout on this machine: paths below the
# checkout are made relative and the build folder is left out of the key, so
# a fresh clone reuses what an earlier one built. Each entry's key holds the
# compiler's identity (ccache checks its size and time), so an upgraded
# compiler misses the cache rather than reusing its objects. The other
# caches outside the checkout are kept per version too: lwIP's source by
# the source package's version (lwip-source.sh), the cross-built libraries
# by their stamps (windows-deps.sh).
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

stage "Linux build"
cmake -S . -B build/linux -G Ninja "${cache[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j"$jobs"
stage "Linux tests"
ctest --test-dir build/linux -j"$jobs" --timeout 600

stage "clang build: lock annotations checked (-Wthread-safety)"
cmake -S . -B build/clang -G Ninja "${cache[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORLINQ_TESTS=OFF -DORLINQ_BENCHMARKS=OFF >/dev/null
cmake --build build/clang -j"$jobs"

stage "fuzz targets, a few seconds each (scripts/fuzz.sh SECONDS runs them long)"
scripts/fuzz.sh 5

stage "Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja "${cache[@]}" -DCMAKE_BUILD_TYPE=Debug -DORLINQ_SANITIZE=ON \
  -DORLINQ_BENCHMARKS=OFF >/dev/null
cmake --build build/asan -j"$jobs"
stage "Linux tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --timeout 900 -LE benchmark

stage "Windows libraries (cross-built once per Debian version)"
# Cross-built libraries are kept outside the checkout: they take minutes to build.
deps=/var/cache/orlinq/windows-deps
scripts/windows-deps.sh "$deps"
scripts/openssl.sh /var/cache/orlinq/openssl windows >/dev/null
stage "Windows build (mingw-w64)"
cmake -S . -B build/windows -G Ninja "${cache[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DORLINQ_WINDOWS_DEPS="$deps/prefix" >/dev/null
cmake --build build/windows -j"$jobs"
stage "Windows tests under Wine"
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
