# SPDX-License-Identifier: Apache-2.0
"""Cancelling from another thread, and waiting with a limit."""

from __future__ import annotations

import os
import signal
import threading

import pytest

import orvane
from orvane.testing import Fault


def test_cancel_from_another_thread(fake_server, fake_client):
    fake_client.register(username="ann")
    fake_server.fault("/verifyRequest", Fault.STALL, times=1)
    with fake_client.start_login() as op:
        with pytest.raises(TimeoutError) as waited:
            op.result(timeout=0.05)  # still stalled; it goes on
        assert not isinstance(waited.value, orvane.OrvaneError)
        canceller = threading.Timer(0.1, op.cancel)
        canceller.start()
        with pytest.raises(orvane.OperationCancelledError):
            op.result()
        canceller.join()
        op.cancel()  # after the end: nothing
        with pytest.raises(orvane.OperationCancelledError):
            op.result()  # the same outcome, again
    assert fake_client.login().token  # the account kept its state


def test_a_handle_released_while_another_thread_waits(fake_server, fake_client):
    fake_client.register(username="bo")
    fake_server.fault("/verifyRequest", Fault.DELAY, 200, times=1)
    op = fake_client.start_login()
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(op.result()))
    waiter.start()
    op.close()  # deferred until the wait ends
    waiter.join()
    assert outcome and outcome[0].token
    with pytest.raises(ValueError):
        op.result()


def test_ctrl_c_while_a_blocking_call_waits_cancels_it(fake_server, fake_client):
    fake_client.register(username="cy")
    fake_server.fault("/verifyRequest", Fault.STALL, times=1)
    threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        fake_client.login()
    # Left running, the stalled login would hold the account's turn for its request's 60 s.
    assert fake_client.login(timeout=10).token
