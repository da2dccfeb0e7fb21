#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages with CPack, unpacks each with dpkg-deb -x into one scratch root,
# checks what each holds, and builds the outside consumer against that root.
# usage: package_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: install the package dpkg" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
mapfile -t debs < <(find "$work/packages" -maxdepth 1 -name '*.deb' | sort)
[ ${#debs[@]} -gt 0 ] || { echo "cpack made no .deb" >&2; exit 1; }
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  echo "$name: $(dpkg-deb -f "$deb" Depends)"
  files=$(dpkg-deb -c "$deb")
  case "$name" in
    liborvane-dev) grep -q 'usr/include/orvane/orvane.h' <<<"$files" ;;
    liborvane[0-9]*) grep -q 'liborvane.so.' <<<"$files" ;;
    orvane-cli) grep -q 'usr/bin/orvane$' <<<"$files" ;;
    orvane-server) grep -q 'usr/lib/systemd/system/orvane-server.service$' <<<"$files" ;;
    *) echo "unexpected package $name" >&2; exit 1 ;;
  esac || { echo "$name lacks its main file" >&2; exit 1; }
  dpkg-deb -x "$deb" "$work/root"
done
for want in liborvane-dev orvane-cli orvane-server; do
  printf '%s\n' "${debs[@]}" | grep -q "/${want}_" || { echo "no package $want" >&2; exit 1; }
done
"$src/tests/consumer/check.sh" "$src" "$work/root/usr"
