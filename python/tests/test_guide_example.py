# SPDX-License-Identifier: Apache-2.0
"""The guide's Python example runs against the reference server, as the C and C++ ones do."""

from __future__ import annotations

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide" / "examples" / "sign_in.py"


def test_the_guide_example_signs_in(reference_server, tmp_path):
    def run() -> str:
        done = subprocess.run(
            [sys.executable, str(EXAMPLE), reference_server.url, str(tmp_path / "state")],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    first = run()
    assert "signed in as example-user\n" in first
    # The cancel races the server's answer for a session it does not know: whichever comes
    # first ends the approval (test_cancel.py holds cancel to its promise).
    assert (
        "abandoned approval ended: cancelled\n" in first or "abandoned approval ended: server_refused\n" in first
    ), first
    assert "signed in as example-user\n" in run()  # the account outlives the process
