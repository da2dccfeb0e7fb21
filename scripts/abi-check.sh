#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the ABI of the packaged shared libraries against the baseline in abi/ (docs/stability.md).
# usage: abi-check.sh check    PACKAGES_DIR ABI_DIR   compare the packages' libraries with the baseline
#        abi-check.sh baseline PACKAGES_DIR ABI_DIR   write a new baseline from the packages
#        abi-check.sh compare  OLD.abi NEW.abi        compare two ABI descriptions
#        abi-check.sh describe LIBRARY HEADERS_DIR [DEBUG_DIR]   print a library's ABI description
# The libraries come from the runtime packages, their debug information from the -dbgsym
# packages and their public headers from liborvane-dev: only the types those headers declare
# count, so a change to a type of the library's own inside stays free.
# A check fails on a removed symbol (abidiff's "incompatible" bit) and on any change to an
# exported function, variable or public type that abidiff does not find harmless (a struct
# that grows: abidiff calls that an ABI change, not an incompatible one). Added symbols pass,
# and are printed. A SONAME that differs from the baseline's allows everything: that is what
# a new SONAME is for, and the baseline is then due for a refresh (make abi-baseline).
set -euo pipefail
SUPPRESSIONS="$(cd "$(dirname "$0")/.." && pwd)/abi/std-templates.suppr"
LIBRARIES=(liborvane liborvane-screen liborvane-testing)

command -v abidiff >/dev/null || { echo "abidiff not found: install the package abigail-tools" >&2; exit 2; }

soname() { sed -n "s/.*<abi-corpus [^>]*soname='\([^']*\)'.*/\1/p" "$1" | head -n 1; }

compare() {
  local old=$1 new=$2 name rc report
  name=$(basename "$old" .abi)
  if [ "$(soname "$old")" != "$(soname "$new")" ]; then
    echo "$name: SONAME $(soname "$old") -> $(soname "$new"): any change is allowed; refresh the baseline (make abi-baseline)"
    return 0
  fi
  report=$(mktemp)
  rc=0
  abidiff --suppressions "$SUPPRESSIONS" "$old" "$new" >"$report" 2>&1 || rc=$?
  if ((rc & 3)); then
    cat "$report" >&2
    rm -f "$report"
    echo "$name: abidiff could not compare (exit $rc)" >&2
    return 2
  fi
  if ((rc & 8)); then
    cat "$report"
    rm -f "$report"
    echo "$name: incompatible ABI change under the same SONAME $(soname "$new")" >&2
    return 1
  fi
  if ((rc & 4)); then
    # Additions alone leave nothing once added symbols are left out of the comparison.
    local changed=0
    abidiff --suppressions "$SUPPRESSIONS" --no-added-syms "$old" "$new" >/dev/null 2>&1 || changed=$?
    cat "$report"
    rm -f "$report"
    if ((changed & 4)); then
      echo "$name: an exported function, variable or public type changed under the same SONAME $(soname "$new")" >&2
      return 1
    fi
    echo "$name: compatible additions (the baseline may be refreshed: make abi-baseline)"
    return 0
  fi
  rm -f "$report"
  echo "$name: same ABI as the baseline"
}

# describe LIBRARY HEADERS_DIR [DEBUG_DIR]: the ABI description of LIBRARY, on standard output.
# Only the types declared in HEADERS_DIR count; locations, the corpus path and type ids from
# a counter would change with every edit and every build folder, so none of them is kept.
describe() {
  local debug=()
  [ -z "${3:-}" ] || debug=(--debug-info-dir "$3")
  abidw --suppressions "$SUPPRESSIONS" --headers-dir "$2" --drop-private-types "${debug[@]}" \
    --type-id-style hash --no-show-locs --no-corpus-path "$1"
}

# dump PACKAGES_DIR OUT_DIR: one ABI description per library, from the unpacked packages.
dump() {
  local packages=$1 out=$2 root deb lib
  root=$(mktemp -d)
  for deb in "$packages"/liborvane*.deb; do dpkg-deb -x "$deb" "$root"; done
  mkdir -p "$out"
  for lib in "${LIBRARIES[@]}"; do
    local so
    so=$(find "$root/usr/lib" -name "$lib.so.*" -type f -not -path '*/debug/*' | head -n 1)
    [ -n "$so" ] || { echo "no $lib.so.* in the packages of $packages" >&2; rm -rf "$root"; return 2; }
    describe "$so" "$root/usr/include/orvane" "$root/usr/lib/debug" >"$out/$lib.abi"
  done
  rm -rf "$root"
}

mode=${1:-}
case "$mode" in
  compare)
    compare "$2" "$3"
    ;;
  describe)
    describe "$2" "$3" "${4:-}"
    ;;
  baseline)
    dump "$2" "$3"
    echo "ABI baseline written to $3"
    ;;
  check)
    current=$(mktemp -d)
    trap 'rm -rf "$current"' EXIT
    dump "$2" "$current"
    status=0
    for lib in "${LIBRARIES[@]}"; do
      [ -f "$3/$lib.abi" ] || { echo "no baseline $3/$lib.abi (make abi-baseline)" >&2; status=1; continue; }
      compare "$3/$lib.abi" "$current/$lib.abi" || status=1
    done
    exit $status
    ;;
  *)
    sed -n '3,7p' "$0" >&2
    exit 2
    ;;
esac
