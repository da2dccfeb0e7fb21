#!/usr/bin/env bash
# Installs the built library into a scratch prefix, builds tests/consumer against it, and runs
# it twice: the second process must read what the first left behind.
# usage: check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/tests/consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer" "$work/state" write
"$work/build/consumer" "$work/state" read
# The same program through pkg-config.
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib/x86_64-linux-gnu/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++20 "$src/tests/consumer/main.cc" -o "$work/consumer-pc" $(pkg-config --cflags --libs orvane)
"$work/consumer-pc" "$work/state" read
