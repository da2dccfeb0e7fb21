#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Median time of /remoteLoginStart for names with an account and names without one.

A quick measurement, not a test: it starts `orvane serve` on a fresh SQLite file holding
N users (written into the file before the server opens it), then alternates starts for a
user's name and for a name nobody has, each name asked once so no limit answers, over one
kept-alive connection on loopback, and prints both medians.

  scripts/remote-start-timing.py build/cli/orvane [N]
"""
import http.client
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    orvane = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    folder = tempfile.mkdtemp(prefix="orvane-timing-")
    database = os.path.join(folder, "server.sqlite3")
    port = free_port()
    # Opened once by the server first, so the file has its schema, then filled with users.
    server = subprocess.Popen([orvane, "serve", "--db", database, "--port", str(port), "--starts-per-minute", "0"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        db = sqlite3.connect(database)
        with db:
            for i in range(count):
                cur = db.execute("INSERT INTO users(name, created) VALUES(?, 0)", (f"user-{i}",))
                db.execute("INSERT INTO credentials(uid, user_id, key_handle, public_key, counter, created)"
                           " VALUES(?, ?, ?, ?, 0, 0)", (f"uid-{i}", cur.lastrowid, os.urandom(16), b"\x04" * 65))
        db.close()
        connection = http.client.HTTPConnection("127.0.0.1", port)
        times = {"known": [], "unknown": []}
        for i in range(count):
            for kind, name in (("known", f"user-{i}"), ("unknown", f"nobody-{i}")):
                body = json.dumps({"username": name})
                start = time.perf_counter()
                connection.request("POST", "/remoteLoginStart", body, {"Content-Type": "application/json"})
                response = connection.getresponse()
                response.read()
                elapsed = time.perf_counter() - start
                if response.status != 200:
                    sys.exit(f"{kind} {name}: status {response.status}")
                if i >= 50:  # past the warm-up
                    times[kind].append(elapsed)
        for kind, values in times.items():
            print(f"{kind:8s} median {statistics.median(values) * 1000:.3f} ms  "
                  f"p90 {statistics.quantiles(values, n=10)[-1] * 1000:.3f} ms  ({len(values)} starts)")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
