# SPDX-License-Identifier: Apache-2.0
"""Client: an instance of the library with settings of its own, over liborvane's C interface."""

from __future__ import annotations

import ctypes
import dataclasses
import os
import threading
from typing import Callable, Generic, Mapping, Optional, TypeVar, Union

from . import _native
from ._native import encode, text
from .errors import ErrorKind, OrvaneError, error_class

T = TypeVar("T")

# The user-check callables handed to the library (see Client.__init__).
_KEPT_USER_CHECKS: list = []

#: How the owner approves each use of the device key when no callable is given.
USER_CHECKS = {"refuse": 0, "terminal": 1, "approve": 2}


class UserCheckOutcome:
    """What a user-check callable returns."""

    APPROVED = 0
    CANCELLED = 1
    FAILED = 2
    UNAVAILABLE = 3


@dataclasses.dataclass(frozen=True)
class Registration:
    """A registered device: the access token the server issued."""

    token: str


@dataclasses.dataclass(frozen=True)
class Replacement:
    """A replaced account: the new access token, and the old credential (for revoking it at
    the server; "" when there was none)."""

    token: str
    replaced_credential_id: str


@dataclasses.dataclass(frozen=True)
class Login:
    """A login: the new access token."""

    token: str


@dataclasses.dataclass(frozen=True)
class RemoteLoginApproval:
    """An approved sign-in started elsewhere: the access code to show to the person."""

    access_code: str


@dataclasses.dataclass(frozen=True)
class RegistrationCode:
    """A code with which another device registers to this account."""

    code: str


@dataclasses.dataclass(frozen=True)
class Account:
    """One account of the state folder."""

    origin: str
    username: str
    base_url: str
    client_id: str
    selected: bool
    logged_in: bool


@dataclasses.dataclass(frozen=True)
class AccountStatus:
    """The account state in one read."""

    has_account: bool
    logged_in: bool
    username: Optional[str]


class _Response:
    """A response handle of the library, released when this goes away."""

    __slots__ = ("handle",)

    def __init__(self, handle: Optional[int]) -> None:
        if not handle:
            raise MemoryError("liborvane returned no response")
        self.handle = handle

    def __enter__(self) -> "_Response":
        return self

    def __exit__(self, *_: object) -> None:
        _native.lib().orvane_response_destroy(self.handle)

    def check(self) -> "_Response":
        """Raises the failure this response carries, as its OrvaneError subclass."""
        lib = _native.lib()
        h = self.handle
        if lib.orvane_response_success(h):
            return self
        kind = lib.orvane_response_kind(h)
        retry = lib.orvane_response_retry_after(h)
        raise error_class(kind)(
            kind,
            text(lib.orvane_response_error_code(h)),
            text(lib.orvane_response_error_message(h)),
            text(lib.orvane_response_detail(h)),
            lib.orvane_response_http_status(h),
            None if retry < 0 else retry,
        )

    def value(self) -> Optional[str]:
        v = _native.lib().orvane_response_value(self.handle)
        return None if v is None else text(v)

    def accounts(self) -> list[Account]:
        lib = _native.lib()
        out = []
        for i in range(lib.orvane_response_account_count(self.handle)):
            a = lib.orvane_response_account(self.handle, i).contents
            out.append(
                Account(
                    text(a.origin),
                    text(a.username),
                    text(a.base_url),
                    text(a.client_id),
                    bool(a.selected),
                    bool(a.logged_in),
                )
            )
        return out


def _outcome(handle: Optional[int], make: Callable[[_Response], T]) -> T:
    with _Response(handle) as r:
        return make(r.check())


class Operation(Generic[T]):
    """One operation in flight. ``result()`` waits for it; ``cancel()`` may be called from any
    thread (it ends the operation with OperationCancelledError unless it has ended).

    Used as a context manager, it releases its handle on exit; otherwise when collected. The
    operation itself goes on when the handle is released: only cancel() stops it."""

    def __init__(self, handle: Optional[int], make: Callable[[_Response], T], owner: object = None) -> None:
        if not handle:
            raise MemoryError("liborvane returned no operation")
        # The client, kept while the operation may run: its user-check callable must outlive
        # every call the library may still make to it.
        self._owner = owner
        self._handle: Optional[int] = handle
        self._make = make
        self._lock = threading.Lock()
        self._waiters = 0  # threads inside result(): the handle is released after the last
        self._closing = False

    def cancel(self) -> None:
        """Cancels the operation; does nothing once it has ended or the handle is released."""
        with self._lock:
            if self._handle and not self._closing:
                _native.lib().orvane_operation_cancel(self._handle)

    def result(self, timeout: Optional[float] = None) -> T:
        """Waits for the outcome and returns it, or raises its OrvaneError subclass.

        With `timeout` (seconds), raises the builtin TimeoutError when the operation has not
        ended by then; it goes on and may be waited for again. Ctrl-C while waiting cancels
        the operation and raises KeyboardInterrupt."""
        lib = _native.lib()
        with self._lock:
            handle = self._handle
            if not handle or self._closing:
                raise ValueError("the operation's handle was released")
            self._waiters += 1
        try:
            # Short slices, so that Python sees a signal (Ctrl-C) while the library waits;
            # each slice returns as soon as the operation ends.
            remaining = None if timeout is None else max(0, int(timeout * 1000))
            while True:
                step = 200 if remaining is None else min(200, remaining)
                r = lib.orvane_operation_wait_for(handle, step)
                if r:
                    return _outcome(r, self._make)
                if remaining is not None:
                    remaining -= step
                    if remaining <= 0:
                        raise TimeoutError("the operation has not ended yet")
        except KeyboardInterrupt:
            lib.orvane_operation_cancel(handle)
            raise
        finally:
            with self._lock:
                self._waiters -= 1
                release = self._closing and self._waiters == 0
                if release:
                    self._handle = None
            if release:
                lib.orvane_operation_destroy(handle)

    def close(self) -> None:
        """Releases the handle (this does not cancel); after a wait in progress ends."""
        with self._lock:
            handle = self._handle
            if not handle or self._closing:
                return
            if self._waiters:
                self._closing = True
                return
            self._handle = None
        _native.lib().orvane_operation_destroy(handle)

    def __enter__(self) -> "Operation[T]":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown: the library may be gone
            pass


def _options(timeout: Optional[float]) -> Optional[_native.CallOptions]:
    if timeout is None:
        return None
    if timeout <= 0:
        raise ValueError("timeout must be positive")
    return _native.CallOptions(ctypes.sizeof(_native.CallOptions), max(1, int(timeout * 1000)))


def _registration(username: Optional[str], code: Optional[str]) -> _native.RegisterOptions:
    return _native.RegisterOptions(ctypes.sizeof(_native.RegisterOptions), encode(username), encode(code))


def _ref(options: Optional[ctypes.Structure]) -> Optional[object]:
    return None if options is None else ctypes.byref(options)


class Client:
    """An instance of the library with settings of its own.

    ::

        with orvane.Client(client_id="my-app", base_url="https://auth.example.com/api",
                           state_directory="/var/lib/myapp/orvane", user_check="terminal") as c:
            c.register(username="ann")
            token = c.login(timeout=30).token

    Every method may be called from any thread. The blocking methods raise an OrvaneError
    subclass on failure; each has a ``start_*`` form that returns an Operation, which another
    thread may cancel.

    Args:
        client_id: the client id the server knows this application by.
        base_url: the server's API root; None: the selected account's remembered one.
        state_directory: where the account state and keys live; None: the library's default.
        username: the account to act on; None: the selected one.
        origin: the origin written into client data; None: "https://" + the base URL's host.
        user_check: "refuse" (every signature is refused), "terminal", "approve" (scripts),
            or a callable(prompt) -> UserCheckOutcome.*, called on a library thread.
        ca_file, ca_path, pinned_public_key, allow_insecure_http: transport security.
    """

    def __init__(
        self,
        client_id: Optional[str] = None,
        base_url: Optional[str] = None,
        *,
        state_directory: Optional[Union[str, os.PathLike[str]]] = None,
        username: Optional[str] = None,
        origin: Optional[str] = None,
        user_check: Union[str, Callable[[str], int]] = "refuse",
        ca_file: Optional[str] = None,
        ca_path: Optional[str] = None,
        pinned_public_key: Optional[str] = None,
        allow_insecure_http: bool = False,
        _factory: Optional[Callable[[ctypes.Structure], Optional[int]]] = None,
    ) -> None:
        lib = _native.lib()
        config = _native.Config()
        config.size = ctypes.sizeof(_native.Config)
        config.client_id = encode(client_id)
        config.base_url = encode(base_url)
        config.origin = encode(origin)
        config.state_directory = encode(None if state_directory is None else os.fspath(state_directory))
        config.username = encode(username)
        self._user_check = None
        if callable(user_check):
            check = user_check

            def call(prompt: Optional[bytes], _context: Optional[int]) -> int:
                try:
                    return int(check(text(prompt)))
                except Exception:  # an exception must not cross into the library
                    return UserCheckOutcome.FAILED

            self._user_check = _native.USER_CHECK_FN(call)
            # The library may call it from an operation still running after this client and
            # its operations' handles are gone: it is kept for the life of the process.
            _KEPT_USER_CHECKS.append(self._user_check)
            config.user_check = ctypes.cast(self._user_check, ctypes.c_void_p)
        elif user_check in USER_CHECKS:
            config.user_check_preset = USER_CHECKS[user_check]
        else:
            raise ValueError(f"user_check must be one of {sorted(USER_CHECKS)} or a callable")
        config.ca_file = encode(ca_file)
        config.ca_path = encode(ca_path)
        config.pinned_public_key = encode(pinned_public_key)
        config.allow_insecure_http = 1 if allow_insecure_http else 0
        create = _factory or (lambda c: lib.orvane_client_create(ctypes.byref(c)))
        handle = create(config)
        if not handle:
            raise MemoryError("liborvane could not make a client")
        self._handle: Optional[int] = handle

    # --- lifetime ---------------------------------------------------------------------

    def close(self) -> None:
        """Releases the client. Operations in flight keep what they need and still end."""
        handle, self._handle = self._handle, None
        if handle:
            _native.lib().orvane_client_destroy(handle)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown: the library may be gone
            pass

    def _h(self) -> int:
        if not self._handle:
            raise ValueError("the client is closed")
        return self._handle

    # --- configuration and accounts (local) -------------------------------------------

    def configure(self, client_id: Optional[str], base_url: Optional[str]) -> None:
        """Points later operations at another server (operations in flight keep theirs)."""
        _outcome(_native.lib().orvane_configure(self._h(), encode(client_id), encode(base_url)), lambda r: None)

    def accounts(self) -> list[Account]:
        """Every account of the state folder. Raises StorageError when it cannot be read."""
        return _outcome(_native.lib().orvane_accounts(self._h()), lambda r: r.accounts())

    def current_account(self) -> Optional[Account]:
        """The account the operations act on; None when there is none."""
        accounts = _outcome(_native.lib().orvane_current_account(self._h()), lambda r: r.accounts())
        return accounts[0] if accounts else None

    def account_status(self) -> AccountStatus:
        """Whether a credential and a token are stored, and the user name, in one read; an
        unreadable state raises StorageError rather than reading as "no account"."""
        lib = _native.lib()
        return _outcome(
            lib.orvane_account_status(self._h()),
            lambda r: AccountStatus(
                bool(lib.orvane_response_has_account(r.handle)),
                bool(lib.orvane_response_logged_in(r.handle)),
                r.value(),
            ),
        )

    def access_token(self) -> Optional[str]:
        """The stored access token; None when none is stored."""
        return _outcome(_native.lib().orvane_access_token(self._h()), lambda r: r.value())

    def select_account(self, username: str, origin: Optional[str] = None) -> None:
        """Selects `username`'s account at `origin` (None: this client's server), for this
        client and later ones on the folder. InvalidArgumentError when there is none."""
        _outcome(_native.lib().orvane_select_account(self._h(), encode(username), encode(origin)), lambda r: None)

    def logout(self) -> None:
        """Forgets the account's access token only."""
        _outcome(_native.lib().orvane_logout(self._h()), lambda r: None)

    def delete_account(self) -> None:
        """Deletes the account's device key and record here; the server keeps its record."""
        _outcome(_native.lib().orvane_delete_account(self._h()), lambda r: None)

    # --- server-backed operations -------------------------------------------------------
    # `timeout` (seconds) bounds the whole operation: OperationTimeoutError when it passes.

    def start_register(
        self, username: Optional[str] = None, code: Optional[str] = None, *, timeout: Optional[float] = None
    ) -> Operation[Registration]:
        """Starts registering this device as `username` (None: the server picks one), with a
        registration `code` from another device of the account when given."""
        reg, opts = _registration(username, code), _options(timeout)
        handle = _native.lib().orvane_register_with_options_async(
            self._h(), ctypes.byref(reg), _ref(opts), None, None
        )
        return Operation(handle, lambda r: Registration(r.value() or ""), self)

    def register(
        self, username: Optional[str] = None, code: Optional[str] = None, *, timeout: Optional[float] = None
    ) -> Registration:
        """Registers this device; see start_register()."""
        with self.start_register(username, code, timeout=timeout) as op:
            return op.result()

    def start_replace_account(
        self, username: str, code: Optional[str] = None, *, timeout: Optional[float] = None
    ) -> Operation[Replacement]:
        """Starts registering again as `username`, replacing that user's account here."""
        reg, opts = _registration(username, code), _options(timeout)
        handle = _native.lib().orvane_replace_account_async(self._h(), ctypes.byref(reg), _ref(opts), None, None)
        lib = _native.lib()
        return Operation(
            handle,
            lambda r: Replacement(r.value() or "", text(lib.orvane_response_replaced_credential_id(r.handle))),
            self,
        )

    def replace_account(
        self, username: str, code: Optional[str] = None, *, timeout: Optional[float] = None
    ) -> Replacement:
        """Registers again as `username`, replacing that user's account here."""
        with self.start_replace_account(username, code, timeout=timeout) as op:
            return op.result()

    def start_login(self, *, timeout: Optional[float] = None) -> Operation[Login]:
        """Starts a login: the account's key signs the server's challenge."""
        opts = _options(timeout)
        handle = _native.lib().orvane_login_async(self._h(), _ref(opts), None, None)
        return Operation(handle, lambda r: Login(r.value() or ""), self)

    def login(self, *, timeout: Optional[float] = None) -> Login:
        """Logs in and stores the new access token."""
        with self.start_login(timeout=timeout) as op:
            return op.result()

    def start_remote_login(self, session: str, *, timeout: Optional[float] = None) -> Operation[RemoteLoginApproval]:
        """Starts approving the sign-in `session` started elsewhere."""
        opts = _options(timeout)
        handle = _native.lib().orvane_remote_login_async(self._h(), encode(session), _ref(opts), None, None)
        return Operation(handle, lambda r: RemoteLoginApproval(r.value() or ""), self)

    def remote_login(self, session: str, *, timeout: Optional[float] = None) -> RemoteLoginApproval:
        """Approves the sign-in `session` started elsewhere; returns its access code."""
        with self.start_remote_login(session, timeout=timeout) as op:
            return op.result()

    def start_approve_remote_login(
        self, payload: Mapping[str, str], *, timeout: Optional[float] = None
    ) -> Operation[RemoteLoginApproval]:
        """Starts approving the sign-in a push payload names (its "session"), with no screen."""
        items = [(encode(str(k)), encode(str(v))) for k, v in payload.items()]
        keys = (ctypes.c_char_p * max(1, len(items)))(*[k for k, _ in items])
        values = (ctypes.c_char_p * max(1, len(items)))(*[v for _, v in items])
        opts = _options(timeout)
        handle = _native.lib().orvane_approve_remote_login_async(
            self._h(), keys, values, len(items), _ref(opts), None, None
        )
        return Operation(handle, lambda r: RemoteLoginApproval(r.value() or ""), self)

    def approve_remote_login(
        self, payload: Mapping[str, str], *, timeout: Optional[float] = None
    ) -> RemoteLoginApproval:
        """Approves the sign-in a push payload names; InvalidArgumentError without "session"."""
        with self.start_approve_remote_login(payload, timeout=timeout) as op:
            return op.result()

    def start_registration_code(self, *, timeout: Optional[float] = None) -> Operation[RegistrationCode]:
        """Starts obtaining a code for registering another device to this account."""
        opts = _options(timeout)
        handle = _native.lib().orvane_registration_code_async(self._h(), _ref(opts), None, None)
        return Operation(handle, lambda r: RegistrationCode(r.value() or ""), self)

    def registration_code(self, *, timeout: Optional[float] = None) -> RegistrationCode:
        """Obtains a code with which another device registers to this account."""
        with self.start_registration_code(timeout=timeout) as op:
            return op.result()

    def update_push_token(self, token: str) -> None:
        """Sends the device's push token for the account."""
        handle = _native.lib().orvane_update_push_token_async(self._h(), encode(token), None, None, None)
        with Operation(handle, lambda r: None, self) as op:
            op.result()

    def request_push_device_token(self) -> str:
        """Obtains a device token for the push stream, with the stored access token."""
        handle = _native.lib().orvane_request_push_device_token_async(self._h(), None, None, None)
        with Operation(handle, lambda r: r.value() or "", self) as op:
            return op.result()


def version() -> str:
    """The version of the loaded liborvane."""
    return text(_native.lib().orvane_version())


def error_kind_name(kind: int) -> str:
    """The library's snake_case name of a kind ("network"); "" for none."""
    return text(_native.lib().orvane_error_kind_name(int(kind)))


__all__ = [
    "Account",
    "AccountStatus",
    "Client",
    "ErrorKind",
    "Login",
    "Operation",
    "OrvaneError",
    "Registration",
    "RegistrationCode",
    "RemoteLoginApproval",
    "Replacement",
    "UserCheckOutcome",
    "error_kind_name",
    "version",
]
