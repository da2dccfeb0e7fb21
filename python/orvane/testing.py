# SPDX-License-Identifier: Apache-2.0
"""The test kit for code that signs in with :mod:`orvane`: an authentication server in the
test's own process (liborvane-testing), with faults per endpoint, and clients that talk to it.

::

    from orvane.testing import FakeServer, Fault

    with FakeServer() as server, server.client(state_directory=tmp, user_check="approve") as c:
        c.register(username="ann")
        server.fault("/verifyRequest", Fault.STATUS, 503, times=1, retry_after=7)
        with pytest.raises(orvane.ServerUnavailableError):
            c.login()
"""

from __future__ import annotations

import ctypes
import enum
from typing import Any, Optional

from . import _native
from ._native import encode, text
from .client import Client


class Fault(enum.IntEnum):
    """What an endpoint does instead of answering."""

    STATUS = 0  #: answers `value`, an HTTP status
    DELAY = 1  #: serves, then waits `value` milliseconds before the reply
    DROP = 2  #: half a reply, then the connection drops (NetworkError)
    MALFORMED = 3  #: 200 with a cut-off body (BadServerReplyError)
    REFUSE = 4  #: nobody accepts the connection (NetworkError)
    STALL = 5  #: says nothing until the deadline or a cancel


class FakeServer:
    """An authentication server in this process, checking real signatures."""

    def __init__(self, base_url: Optional[str] = None) -> None:
        handle = _native.testing_lib().orvane_fake_server_create(encode(base_url))
        if not handle:
            raise MemoryError("liborvane-testing could not make a server")
        self._handle: Optional[int] = handle

    @property
    def base_url(self) -> str:
        """The base URL the server answers at."""
        return text(_native.testing_lib().orvane_fake_server_base_url(self._h()))

    def client(self, client_id: str = "test-app", **settings: Any) -> Client:
        """A Client (as orvane.Client takes `settings`) whose requests reach this server."""
        lib = _native.testing_lib()
        server = self._h()
        return Client(client_id, _factory=lambda c: lib.orvane_fake_server_client(server, ctypes.byref(c)), **settings)

    def fault(
        self, endpoint: str, fault: Fault, value: int = 0, *, times: int = 0, retry_after: Optional[int] = None
    ) -> None:
        """Makes `endpoint` ("/verifyRequest") fail as `fault` says, for the next `times`
        requests (0: until cleared)."""
        rc = _native.testing_lib().orvane_fake_server_fault(
            self._h(), encode(endpoint), int(fault), value, times, -1 if retry_after is None else retry_after
        )
        if rc != 0:
            raise ValueError(f"unknown fault {fault!r}")

    def clear_faults(self) -> None:
        """Lets every endpoint serve again."""
        _native.testing_lib().orvane_fake_server_clear_faults(self._h())

    def start_remote_login(self, username: str) -> str:
        """Starts a sign-in elsewhere for `username`; returns the session a device approves."""
        buffer = ctypes.create_string_buffer(512)
        n = _native.testing_lib().orvane_fake_server_start_remote_login(
            self._h(), encode(username), buffer, len(buffer)
        )
        if n < 0:
            raise LookupError(f"no user {username!r} at the fake server")
        return buffer.value.decode()

    def request_count(self, endpoint: str) -> int:
        """How many requests reached `endpoint`, those a fault answered included."""
        return int(_native.testing_lib().orvane_fake_server_request_count(self._h(), encode(endpoint)))

    def close(self) -> None:
        """Stops the server; its clients' requests fail from then on."""
        handle, self._handle = self._handle, None
        if handle:
            _native.testing_lib().orvane_fake_server_destroy(handle)

    def __enter__(self) -> "FakeServer":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def _h(self) -> int:
        if not self._handle:
            raise ValueError("the server is closed")
        return self._handle


__all__ = ["FakeServer", "Fault"]
