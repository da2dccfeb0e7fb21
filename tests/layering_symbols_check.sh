#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that no layer of the library uses a symbol that only a layer above it defines. The
# include roots stop an upward include of a private header; a public header is seen by every
# layer, so a call through one is caught here, on the objects themselves.
# usage: layering_symbols_check.sh NM name=object,object,... ... (lowest layer first)
set -euo pipefail
nm=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
names=()
for layer in "$@"; do
  name=${layer%%=*}
  IFS=, read -ra objects <<<"${layer#*=}"
  [ ${#objects[@]} -gt 0 ] || { echo "$name: no objects" >&2; exit 1; }
  # Strong definitions only: inline functions and templates are defined weakly wherever used.
  "$nm" --defined-only -g "${objects[@]}" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u >"$scratch/$name.defined"
  "$nm" --undefined-only -g "${objects[@]}" | awk '$1 == "U" { print $2 }' | sort -u >"$scratch/$name.used"
  names+=("$name")
done
failed=0
for ((i = 0; i < ${#names[@]}; i++)); do
  for ((j = i + 1; j < ${#names[@]}; j++)); do
    upward=$(comm -12 "$scratch/${names[i]}.used" "$scratch/${names[j]}.defined")
    if [ -n "$upward" ]; then
      echo "${names[i]} uses what ${names[j]}, a layer above it, defines:" >&2
      echo "$upward" | c++filt | sed 's/^/  /' >&2
      failed=1
    fi
  done
done
[ $failed -eq 0 ] && echo "${#names[@]} layers, none using a layer above it"
exit $failed
