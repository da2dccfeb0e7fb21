#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a scratch prefix and builds the outside consumer against it.
# usage: install_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Internal headers stay internal.
for internal in settings_keys.h scanner.h; do
  if [ -n "$(find "$work/prefix" -name "$internal" -print -quit)" ]; then
    echo "internal header installed: $internal" >&2
    exit 1
  fi
done
"$src/tests/consumer/check.sh" "$src" "$work/prefix"
# An application's sign-in module, tested with the installed test kit.
cmake -S "$src/examples/testing" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example" >/dev/null
(cd "$work/example" && ctest --output-on-failure)
