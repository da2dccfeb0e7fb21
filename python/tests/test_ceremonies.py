# SPDX-License-Identifier: Apache-2.0
"""Every ceremony through the package, against the reference server."""

from __future__ import annotations

import pathlib

import pytest

import orvane


def client(server, folder: pathlib.Path, **settings) -> orvane.Client:
    return orvane.Client("py-app", server.url, state_directory=folder, user_check="approve", **settings)


def test_register_login_and_the_account_state(reference_server, tmp_path):
    with client(reference_server, tmp_path / "a") as c:
        assert c.account_status() == orvane.AccountStatus(False, False, None)
        assert c.current_account() is None
        registered = c.register(username="ann", timeout=10)
        assert registered.token
        login = c.login(timeout=10)
        assert login.token and login.token != registered.token
        assert c.access_token() == login.token
        assert c.account_status() == orvane.AccountStatus(True, True, "ann")
        [account] = c.accounts()
        assert (account.username, account.client_id, account.selected, account.logged_in) == ("ann", "py-app", True, True)
        assert account.base_url == reference_server.url
        assert c.current_account() == account

        c.logout()
        assert c.access_token() is None
        assert c.account_status().logged_in is False
        c.login()
        c.delete_account()
        assert c.accounts() == []
        with pytest.raises(orvane.NoAccountError):
            c.login()


def test_a_second_device_registers_with_a_code(reference_server, tmp_path):
    with client(reference_server, tmp_path / "first") as first, client(reference_server, tmp_path / "second") as second:
        first.register(username="bo")
        code = first.registration_code(timeout=10).code
        assert code
        assert second.register(username="bo", code=code).token
        assert second.login().token


def test_the_registration_forms(reference_server, tmp_path):
    with client(reference_server, tmp_path / "s") as c:
        chosen = c.register()  # the server picks the name
        assert chosen.token
        picked = c.account_status().username
        c.register("cy")
        assert {a.username for a in c.accounts()} == {picked, "cy"}
        with pytest.raises(orvane.InvalidArgumentError):
            c.register("cy")  # never replaces an account
        c.select_account(picked)
        assert c.current_account().username == picked
        with pytest.raises(orvane.InvalidArgumentError):
            c.select_account("nobody")


def test_approving_a_sign_in_started_elsewhere(reference_server, tmp_path):
    with client(reference_server, tmp_path / "r") as c:
        c.register(username="dee")
        session = reference_server.start_remote_login("dee")
        approval = c.remote_login(session, timeout=10)
        assert len(approval.access_code) == 6 and approval.access_code.isdigit()

    with client(reference_server, tmp_path / "p") as c:
        c.register(username="eve")
        session = reference_server.start_remote_login("eve")
        headless = c.approve_remote_login({"session": session, "gcm.message_id": "1"}, timeout=10)
        assert len(headless.access_code) == 6
        with pytest.raises(orvane.InvalidArgumentError):
            c.approve_remote_login({"no": "session"})


def test_replacing_an_account(reference_server, tmp_path):
    with client(reference_server, tmp_path / "x") as c:
        c.register(username="fay")
        with pytest.raises(orvane.ServerRefusedError):
            c.replace_account("fay")  # the name is taken: only a code of the account admits it
        code = c.registration_code().code
        replaced = c.replace_account("fay", code, timeout=10)
        assert replaced.token and replaced.replaced_credential_id
        assert c.login().token


def test_push_tokens(reference_server, tmp_path):
    with client(reference_server, tmp_path / "push") as c:
        c.register(username="gil")
        with pytest.raises(orvane.ServerRefusedError):
            c.update_push_token("a-token-the-server-never-made")
        token = c.request_push_device_token()
        assert token
        c.update_push_token(token)


def test_configure_moves_the_client(reference_server, tmp_path):
    with orvane.Client(state_directory=tmp_path / "c", user_check="approve") as c:
        with pytest.raises(orvane.OrvaneError):
            c.register(username="hal")  # no server configured
        c.configure("py-app", reference_server.url)
        assert c.register(username="hal").token
