#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages with dpkg-buildpackage from a copy of the source tree, so that
# neither the tree nor its parent folder (where dpkg-buildpackage writes its results) gets
# the build's files. Leaves the .deb, .ddeb, .changes and .buildinfo files in OUT_DIR.
# usage: build-packages.sh OUT_DIR SCRATCH_DIR [JOBS]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=$1
scratch=$2
jobs=${3:-$(nproc)}
for tool in dpkg-buildpackage:dpkg-dev dh:debhelper; do
  command -v "${tool%%:*}" >/dev/null || { echo "${tool%%:*} not found: install the package ${tool#*:}" >&2; exit 1; }
done
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
copy="$scratch/orvane-$version"
rm -rf "$scratch" "$out"
mkdir -p "$copy" "$out"
# The files git knows of, as they are in the work tree (an edit not yet committed is
# built too); without git, everything but the build folders.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$copy" -xf -
else
  tar -C "$src" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$copy" -xf -
fi
log="$scratch/build.log"
echo "Building the Debian packages (log: $log)"
if ! (cd "$copy" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc -j"$jobs") \
    >"$log" 2>&1; then
  tail -n 80 "$log" >&2
  echo "dpkg-buildpackage failed (full log: $log)" >&2
  exit 1
fi
find "$scratch" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.changes' -o -name '*.buildinfo' \) \
  -exec mv -t "$out" {} +
rm -rf "$copy"
ls -1 "$out"
