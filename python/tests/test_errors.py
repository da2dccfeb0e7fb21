# SPDX-License-Identifier: Apache-2.0
"""Every failure arrives as its own OrvaneError subclass, with the library's kind and texts."""

from __future__ import annotations

import pytest

import orvane
from orvane.testing import Fault


def test_each_kind_has_the_library_s_number_and_name():
    for kind in orvane.ErrorKind:
        assert orvane.error_kind_name(kind) == ("" if kind == 0 else kind.name.lower())
    assert orvane.error_kind_name(len(orvane.ErrorKind)) == "unknown"
    classes = {orvane.errors.ERROR_CLASSES[k] for k in orvane.ErrorKind if k != orvane.ErrorKind.NONE}
    assert len(classes) == len(orvane.ErrorKind) - 1


@pytest.mark.parametrize(
    "fault,value,retry_after,error,status",
    [
        (Fault.STATUS, 503, 7, orvane.ServerUnavailableError, 503),
        (Fault.STATUS, 429, 3, orvane.RateLimitedError, 429),
        (Fault.STATUS, 400, None, orvane.ServerRefusedError, 400),
        (Fault.MALFORMED, 0, None, orvane.BadServerReplyError, 200),
        (Fault.DROP, 0, None, orvane.NetworkError, 0),
        (Fault.REFUSE, 0, None, orvane.NetworkError, 0),
    ],
)
def test_server_faults(fake_server, fake_client, fault, value, retry_after, error, status):
    fake_client.register(username="ann")
    fake_server.fault("/verifyRequest", fault, value, times=1, retry_after=retry_after)
    with pytest.raises(error) as raised:
        fake_client.login()
    e = raised.value
    assert type(e) is error
    assert e.kind == error.kind and e.code == orvane.error_kind_name(error.kind)
    assert e.message and isinstance(e.detail, str)
    assert e.retry_after == retry_after
    assert e.http_status == status
    assert fake_client.login().token  # one fault, then the server serves again


def test_a_deadline_ends_a_stalled_operation(fake_server, fake_client):
    fake_client.register(username="ann")
    fake_server.fault("/verifyRequest", Fault.STALL, times=1)
    with pytest.raises(orvane.OperationTimeoutError) as raised:
        fake_client.login(timeout=0.2)
    assert isinstance(raised.value, TimeoutError)


def test_local_failures(fake_server, tmp_path):
    with fake_server.client(state_directory=tmp_path / "none", user_check="approve") as c:
        with pytest.raises(orvane.NoAccountError):
            c.login()
        with pytest.raises(orvane.NoAccountError):
            c.registration_code()
        c.register(username="ann")
        with pytest.raises(orvane.InvalidArgumentError) as raised:
            c.register(username="ann")
        assert isinstance(raised.value, ValueError)

    with fake_server.client(state_directory=tmp_path / "refuse", user_check="refuse") as c:
        with pytest.raises(orvane.UserCheckUnavailableError):
            c.register(username="bo")

    prompts = []

    def decline(prompt: str) -> int:
        prompts.append(prompt)
        return orvane.UserCheckOutcome.FAILED

    with fake_server.client(state_directory=tmp_path / "decline", user_check=decline) as c:
        with pytest.raises(orvane.UserCancelledError):
            c.register(username="cy")
    assert prompts and all(prompts)

    (tmp_path / "file").write_bytes(b"not a folder")
    with fake_server.client(state_directory=tmp_path / "file", user_check="approve") as c:
        with pytest.raises(orvane.StorageError):
            c.account_status()
        with pytest.raises(orvane.StorageError):
            c.access_token()


def test_bad_settings_are_refused_before_the_library():
    with pytest.raises(ValueError):
        orvane.Client("app", user_check="maybe")
    with pytest.raises(ValueError):
        with orvane.Client("app") as c:
            c.login(timeout=0)
    c = orvane.Client("app")
    c.close()
    with pytest.raises(ValueError):
        c.login()
