#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A throw-away PostgreSQL 15 cluster for tests and benchmarks, in a folder of its own,
# reachable only through a Unix socket in that folder.
#   pg-test-cluster.sh start DIR     creates the cluster (once) and starts it; prints its URI
#   pg-test-cluster.sh stop DIR      stops it (fast shutdown), keeping its data for a restart
#   pg-test-cluster.sh kill DIR      stops it at once, as a crash would (immediate shutdown)
#   pg-test-cluster.sh destroy DIR   stops it and removes DIR
#   pg-test-cluster.sh uri DIR       prints the URI again
# With ORVANE_PG_OWNER_PID set, start also leaves a watcher that destroys the cluster once
# that process has ended, however it ended: a test killed mid-run leaves no server behind.
# The server runs as an unprivileged user: PostgreSQL refuses to run as root, so under root
# the folder is handed to ORVANE_PG_USER (default nobody) and the programs run as that user.
# Anyone on the machine who can reach DIR may connect as the superuser "orvane" without a
# password (trust), which is why DIR is mode 0700 and the cluster listens on no address.
# It is stopped by the pid in its postmaster.pid, never by name.
set -euo pipefail

bindir=${ORVANE_PG_BINDIR:-/usr/lib/postgresql/15/bin}
run_as=${ORVANE_PG_USER:-nobody}

usage() {
  echo "usage: $0 start|stop|kill|destroy|uri DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
command=$1
dir=$2

uri() { echo "postgresql:///postgres?host=$dir&user=orvane"; }

# Runs a PostgreSQL program as the cluster's owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$run_as" -- "$@"
  else
    "$@"
  fi
}

postmaster_pid() {
  if [ -f "$dir/data/postmaster.pid" ]; then head -n 1 "$dir/data/postmaster.pid"; fi
}

# Signals the postmaster and waits until it is gone; after `patience` tenths of a second
# the next, harder signal. Fast shutdown (INT) ends the sessions, immediate (QUIT) ends
# the server without a checkpoint, KILL is for a server that answers neither.
stop_by_pid() {
  local pid
  pid=$(postmaster_pid)
  [ -n "$pid" ] || return 0
  local signal patience
  for signal in "$@"; do
    kill "-$signal" "$pid" 2>/dev/null || return 0
    for ((patience = 0; patience < 300; patience++)); do
      kill -0 "$pid" 2>/dev/null || return 0
      sleep 0.1
    done
  done
}

# One watcher per cluster, in a session of its own and with nothing of the caller's open
# (a test runner waits for the output a test's children hold).
watch_owner() {
  local owner=${ORVANE_PG_OWNER_PID:-}
  [ -n "$owner" ] || return 0
  local watcher
  watcher=$(cat "$dir/watcher.pid" 2>/dev/null || true)
  if [ -n "$watcher" ] && kill -0 "$watcher" 2>/dev/null; then return 0; fi
  setsid sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec "$2" destroy "$3"' watcher "$owner" \
    "$(readlink -f "$0")" "$dir" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watcher.pid"
}

case "$command" in
  start)
    if [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
      echo "postgresql-15 is not installed (make deps)" >&2
      exit 3
    fi
    mkdir -p "$dir"
    chmod 0700 "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      if ! id -u "$run_as" >/dev/null 2>&1; then
        echo "user $run_as, who is to run the test cluster, does not exist (set ORVANE_PG_USER)" >&2
        exit 3
      fi
      chown "$run_as" "$dir"
    fi
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_owner "$bindir/initdb" -D "$dir/data" -U orvane --auth=trust -E UTF8 --locale=C --no-sync \
        >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        exit 1
      }
    fi
    # Speed over durability: the cluster lives as long as a test run. Commits still reach the
    # operating system before they are answered, so a crash of the server (kill) loses none.
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off -c full_page_writes=off -c max_connections=200" \
      start >/dev/null || {
      cat "$dir/server.log" >&2
      exit 1
    }
    watch_owner
    uri
    ;;
  stop) stop_by_pid INT QUIT KILL ;;
  kill) stop_by_pid QUIT KILL ;;
  destroy)
    stop_by_pid INT QUIT KILL
    rm -rf "$dir"
    ;;
  uri) uri ;;
  *) usage ;;
esac
