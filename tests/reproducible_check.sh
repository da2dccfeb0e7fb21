#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libraries in two build folders of different names and depths and compares
# their bytes: nothing of the build machine's paths may reach them. Then installs the first
# and builds the outside consumer against it, so a build of these options (the tests run
# it shared) is checked from outside as well.
# usage: reproducible_check.sh SOURCE_DIR SCRATCH_DIR [cmake options...]
# Both builds bypass ccache: with CCACHE_BASEDIR it hands the compiler paths relative to
# the build folder, which differ with the folder's depth and so defeat the prefix maps.
set -euo pipefail
src=$1
scratch=$2
shift 2
rm -rf "$scratch"
one="$scratch/one"
two="$scratch/another/build-folder"
export CCACHE_DISABLE=1
for dir in "$one" "$two"; do
  mkdir -p "$dir"
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER= \
    -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF -DORVANE_CLI=OFF -DORVANE_SERVER=OFF "$@" >/dev/null
  cmake --build "$dir" --target orvane_library orvane_screen_library orvane_testing_library >/dev/null
done
found=0
for lib in $(cd "$one" && find . -name 'liborvane*' -type f -not -path '*/CMakeFiles/*' | sort); do
  found=1
  if ! cmp "$one/$lib" "$two/$lib"; then
    echo "$lib differs between the two build folders" >&2
    exit 1
  fi
  echo "$lib: same bytes"
done
[ $found -eq 1 ] || { echo "no library was built" >&2; exit 1; }
cmake --install "$one" --prefix "$scratch/prefix" >/dev/null
"$src/tests/consumer/check.sh" "$src" "$scratch/prefix"
rm -rf "$scratch"
