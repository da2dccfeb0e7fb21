# SPDX-License-Identifier: Apache-2.0
"""Fixtures: the reference server (`orvane serve`, started here and stopped by its pid) and the
test kit's fake server."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import time
import urllib.request
from typing import Iterator

import pytest

import orvane
from orvane.testing import FakeServer


class ReferenceServer:
    """`orvane serve` on a loopback port of its own."""

    def __init__(self, cli: str, folder: pathlib.Path) -> None:
        self.out = folder / "serve.out"
        with open(self.out, "w") as out:
            self.process = subprocess.Popen(
                [cli, "serve", "--port", "0", "--db", str(folder / "server.sqlite3")],
                stdout=out,
                stderr=subprocess.STDOUT,
            )
        self.url = ""
        for _ in range(200):
            for line in self.out.read_text().splitlines():
                if line.startswith("serving "):
                    self.url = line.split()[1]
            if self.url or self.process.poll() is not None:
                break
            time.sleep(0.05)
        if not self.url:
            self.stop()
            raise RuntimeError(f"the reference server did not start: {self.out.read_text()}")

    def start_remote_login(self, username: str) -> str:
        """What a browser does: starts a sign-in elsewhere, answering its session."""
        request = urllib.request.Request(
            self.url + "/remoteLoginStart",
            data=json.dumps({"username": username}).encode(),
            headers={"Content-Type": "application/json"},
        )
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as reply:
            return str(json.load(reply)["session"])

    def stop(self) -> None:
        if self.process.poll() is None:
            os.kill(self.process.pid, 15)
            self.process.wait(timeout=10)


@pytest.fixture
def reference_server(tmp_path: pathlib.Path) -> Iterator[ReferenceServer]:
    cli = os.environ.get("ORVANE_CLI")
    if not cli or not os.access(cli, os.X_OK):
        pytest.fail("ORVANE_CLI must name the orvane program (the build's cli/orvane), which runs the server")
    server = ReferenceServer(cli, tmp_path)
    yield server
    server.stop()


@pytest.fixture
def fake_server() -> Iterator[FakeServer]:
    with FakeServer() as server:
        yield server


@pytest.fixture
def fake_client(fake_server: FakeServer, tmp_path: pathlib.Path) -> Iterator[orvane.Client]:
    with fake_server.client(state_directory=tmp_path / "state", user_check="approve") as client:
        yield client
