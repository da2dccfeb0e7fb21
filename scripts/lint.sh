#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The quick checks CI runs before any test:
#   format  every C++ file of ours is as clang-format (.clang-format) writes it, and every
#           source file (C++, CMake, shell, Python, make) names its licence in its first lines
#   tidy    clang-tidy (.clang-tidy) finds nothing in the library, the server and the CLI
# usage: scripts/lint.sh format|tidy [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

source_files() {
  git ls-files -- '*.cc' '*.h' '*.cmake' '*.cmake.in' '*.pc.in' '*CMakeLists.txt' '*.sh' '*.py' \
    '*.service' Makefile .ci/run docs/Doxyfile
}

cxx_files() {
  git ls-files -- '*.cc' '*.h' | grep -v '^tests/data/'
}

case "${1:-}" in
  format)
    cxx_files | xargs clang-format --dry-run --Werror
    unlicensed=0
    while read -r f; do
      head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0' || { echo "no SPDX line: $f" >&2; unlicensed=1; }
    done < <(source_files)
    [ $unlicensed -eq 0 ] || exit 1
    echo "clang-format: $(cxx_files | wc -l) files clean"
    ;;
  tidy)
    build=${2:-build-tidy}
    # The compile commands of a build that generates nothing at build time, so no
    # target has to be built before clang-tidy reads its sources.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    # Library, server and command-line sources; tests, benchmarks and fuzz targets are left
    # to the compilers' warnings.
    mapfile -t sources < <(git ls-files -- 'src/*.cc' 'server/*.cc' 'cli/*.cc' | grep -v '_test\.cc$\|_fuzzer\.cc$\|/testing/')
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${sources[@]}" >"$log" 2>&1 || true
    # Its exit status counts only some failures: any finding fails the check.
    if grep -q 'warning:\|error:' "$log"; then
      grep -v '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$\|^Suppressed\|^Use -header-filter\|^clang-tidy-14 ' "$log"
      exit 1
    fi
    echo "clang-tidy: ${#sources[@]} files clean"
    ;;
  *)
    echo "usage: scripts/lint.sh format|tidy [BUILD_DIR]" >&2
    exit 2
    ;;
esac
