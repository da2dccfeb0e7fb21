#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the example program against a reference server it starts, and stops the server by its pid.
set -euo pipefail
orvane=$1 example=$2
dir=$(mktemp -d)
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
"$orvane" serve --port 0 --db "$dir/server.sqlite3" > "$dir/serve.out" &
server=$!
for _ in $(seq 100); do grep -q '^serving ' "$dir/serve.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/^serving \([^ ]*\) .*/\1/p' "$dir/serve.out")
[ -n "$url" ] || { echo "the server did not start"; exit 1; }
"$example" "$url" "$dir/state" | tee "$dir/first.out"
grep -q '^signed in as example-user$' "$dir/first.out"
grep -q '^abandoned approval ended: ' "$dir/first.out"
"$example" "$url" "$dir/state" | grep -q '^signed in as example-user$'  # the account outlives the process
