#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The service unit stays "OK" under `systemd-analyze security`: an overall exposure of 2.0 or
# lower. A unit that slips prints the whole analysis, so the line that costs is in the log.
#   unit_security_test.sh UNIT-FILE
set -uo pipefail
unit=${1:?usage: unit_security_test.sh UNIT-FILE}
limit=2.0

if ! command -v systemd-analyze >/dev/null; then
  echo "FAIL: systemd-analyze is missing (Debian package systemd)" >&2
  exit 1
fi
# --threshold=20 makes the exit status non-zero above 2.0.
analysis=$(SYSTEMD_COLORS=0 systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1)
status=$?
figure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$analysis")
if [ -z "$figure" ]; then
  printf '%s\n' "$analysis"
  echo "FAIL: no overall exposure figure in the analysis above (exit status $status)" >&2
  exit 1
fi
if [ "$status" -ne 0 ] || awk -v f="$figure" -v l="$limit" 'BEGIN { exit !(f > l) }'; then
  printf '%s\n' "$analysis"
  echo "FAIL: $unit has an exposure of $figure (exit status $status); at most $limit is OK" >&2
  exit 1
fi
echo "$unit: exposure $figure, at most $limit"
