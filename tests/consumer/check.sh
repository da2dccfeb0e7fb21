#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds tests/consumer against an installed OrvaneSDK and runs it twice: the second
# process must read what the first left behind. Then the same programs through pkg-config.
# usage: check.sh SOURCE_DIR PREFIX
#   PREFIX is where the package was installed (cmake --install, or unpacked .deb files).
set -euo pipefail
src=$1
prefix=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$src/tests/consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" >/dev/null
# A shared build's libraries are found next to the prefix's other libraries.
libdirs=$(find "$prefix" -name 'liborvane*' -printf '%h\n' | sort -u | paste -sd:)
export LD_LIBRARY_PATH="$libdirs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$work/build/consumer" "$work/state" write
"$work/build/consumer" "$work/state" read
"$work/build/consumer_screen"
"$work/build/consumer_testing"

PKG_CONFIG_PATH=$(find "$prefix" -type d -name pkgconfig | paste -sd:)
export PKG_CONFIG_PATH
# A plain `pkg-config --libs` links either build: a static liborvane.a brings its
# dependencies on the link line, a shared liborvane.so links them itself.
# shellcheck disable=SC2046
c++ -std=c++20 "$src/tests/consumer/main.cc" -o "$work/consumer-pc" $(pkg-config --cflags --libs orvane)
"$work/consumer-pc" "$work/state" read
# shellcheck disable=SC2046
c++ -std=c++20 "$src/tests/consumer/screen.cc" -o "$work/consumer-screen-pc" $(pkg-config --cflags --libs orvane-screen)
"$work/consumer-screen-pc"
# shellcheck disable=SC2046
c++ -std=c++20 "$src/tests/consumer/testing.cc" -o "$work/consumer-testing-pc" \
  $(pkg-config --cflags --libs orvane-testing)
"$work/consumer-testing-pc"
