#!/usr/bin/env bash
# Builds the libraries again in a second build folder of another name and depth and compares
# their bytes with the first build's: nothing of the build machine's paths may reach them.
# usage: reproducible_check.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR [cmake options...]
#   the options must be those BUILD_DIR was configured with (build type, shared or static).
set -euo pipefail
src=$1
build=$2
scratch=$3
shift 3
rm -rf "$scratch"
other="$scratch/another/build-folder"
mkdir -p "$other"
cmake -S "$src" -B "$other" -G Ninja -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF -DORVANE_CLI=OFF \
  -DORVANE_SERVER=OFF "$@" >/dev/null
cmake --build "$other" --target orvane_library orvane_screen_library >/dev/null
found=0
for lib in $(cd "$other" && find . -maxdepth 1 -name 'liborvane*' -type f | sort); do
  found=1
  if ! cmp "$build/$lib" "$other/$lib"; then
    echo "$lib differs between the two build folders" >&2
    exit 1
  fi
  echo "$lib: same bytes"
done
[ $found -eq 1 ] || { echo "no library was built" >&2; exit 1; }
rm -rf "$scratch"
