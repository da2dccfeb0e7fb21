#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A test cluster does not outlive the program that started it: its owner is killed with
# SIGKILL, as a crashed or timed-out test is, and its server must be gone soon after.
# usage: cluster_owner_test.sh SCRIPT (scripts/pg-test-cluster.sh)
set -euo pipefail
script=$1
scratch=$(mktemp -d /tmp/orvane-pg-owner-XXXXXX)
dir=$scratch/cluster
cleanup() { "$script" destroy "$dir" >/dev/null 2>&1 || true; rm -rf "$scratch"; }
trap cleanup EXIT
chmod 0755 "$scratch"

# The owner: starts the cluster naming itself, then waits to be killed.
bash -c 'ORVANE_PG_OWNER_PID=$$ "$1" start "$2" >"$3" 2>&1 && echo started >>"$3"; exec sleep 600' \
  owner "$script" "$dir" "$scratch/owner.log" &
owner=$!
for _ in $(seq 600); do
  grep -q '^started$' "$scratch/owner.log" 2>/dev/null && break
  if ! kill -0 "$owner" 2>/dev/null; then cat "$scratch/owner.log" >&2; exit 1; fi
  sleep 0.1
done
grep -q '^started$' "$scratch/owner.log" || { echo "the cluster did not start" >&2; cat "$scratch/owner.log" >&2; exit 1; }
postmaster=$(head -n 1 "$dir/data/postmaster.pid")
kill -0 "$postmaster"

kill -KILL "$owner"
wait "$owner" 2>/dev/null || true
for _ in $(seq 150); do
  if ! kill -0 "$postmaster" 2>/dev/null && [ ! -e "$dir" ]; then
    echo "the cluster went with its owner"
    exit 0
  fi
  sleep 0.1
done
echo "the cluster (postmaster $postmaster) outlived its owner by 15 s" >&2
exit 1
