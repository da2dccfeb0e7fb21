# SPDX-License-Identifier: Apache-2.0
"""No handle leaks: many calls keep the process's memory flat."""

from __future__ import annotations


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def test_ten_thousand_calls_keep_memory_flat(fake_client):
    fake_client.register(username="ann")

    def calls(n: int) -> None:
        for i in range(n):
            # A response with strings and a list, and an operation, each released.
            assert fake_client.accounts()[0].username == "ann"
            if i % 20 == 0:
                with fake_client.start_login() as op:
                    op.result()

    calls(1000)  # the allocator's pools and the library's caches settle first
    before = rss_kib()
    calls(10000)
    after = rss_kib()
    # One lost response per call would be several megabytes here.
    assert after - before < 1536, f"RSS grew by {after - before} KiB over 10,000 calls"
