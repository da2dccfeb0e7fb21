#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The ABI check (scripts/abi-check.sh) against a small library in several versions: each
# version is described and compared with the first the way the packaged libraries are, and
# must pass or fail as its row says.
# usage: abi_check_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
src=$1
scratch=$2
check="$src/scripts/abi-check.sh"
for tool in abidw:abigail-tools abidiff:abigail-tools c++:g++; do
  command -v "${tool%%:*}" >/dev/null || { echo "${tool%%:*} not found: install the package ${tool#*:}" >&2; exit 1; }
done
rm -rf "$scratch"
mkdir -p "$scratch/include"
cp "$src/tests/abi/fixture.h" "$scratch/include/"

# build NAME SONAME [-DMACRO...]: the fixture library of that version, described.
build() {
  local name=$1 soname=$2
  shift 2
  mkdir -p "$scratch/$name"
  c++ -std=c++20 -g -O2 -fPIC -shared -fvisibility=hidden "$@" -I"$scratch/include" \
    "$src/tests/abi/fixture.cc" -Wl,-soname,"$soname" -o "$scratch/$name/libfixture.so"
  "$check" describe "$scratch/$name/libfixture.so" "$scratch/include" >"$scratch/$name.abi"
}

build baseline libfixture.so.0.1
# name | SONAME | macros | expected
cases=(
  "unchanged|libfixture.so.0.1||pass"
  "function added|libfixture.so.0.1|-DFIXTURE_ADDED|pass"
  "public struct grown|libfixture.so.0.1|-DFIXTURE_GROWN|fail"
  "function removed|libfixture.so.0.1|-DFIXTURE_REMOVED|fail"
  "return type changed|libfixture.so.0.1|-DFIXTURE_RETYPED|fail"
  "public struct grown with a new SONAME|libfixture.so.0.2|-DFIXTURE_GROWN|pass"
)
passed=0
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r name soname macros expected <<<"$row"
  dir=${name// /-}
  # shellcheck disable=SC2086
  build "$dir" "$soname" $macros
  cp "$scratch/baseline.abi" "$scratch/$dir/libfixture.abi"
  got=pass
  "$check" compare "$scratch/$dir/libfixture.abi" "$scratch/$dir.abi" >"$scratch/$dir.log" 2>&1 || got=fail
  if [ "$got" = "$expected" ]; then
    echo "ok: $name: $got"
    passed=$((passed + 1))
  else
    echo "FAILED: $name: expected $expected, got $got" >&2
    cat "$scratch/$dir.log" >&2
    failed=$((failed + 1))
  fi
done
rm -rf "$scratch"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
