# SPDX-License-Identifier: Apache-2.0
"""The exceptions of the package: one class per kind of failure.

Code branches on the class (or on ``kind``), never on the message::

    try:
        client.login(timeout=30)
    except orvane.NetworkError:
        retry_later()
    except orvane.OrvaneError as e:
        report(e.message)
"""

from __future__ import annotations

import enum
from typing import Optional


class ErrorKind(enum.IntEnum):
    """Why an operation failed: the library's kinds, with their numbers."""

    NONE = 0
    USER_CANCELLED = 1
    USER_CHECK_UNAVAILABLE = 2
    NO_ACCOUNT = 3
    KEY_MISSING = 4
    KEY_UNAVAILABLE = 5
    NETWORK = 6
    TIMEOUT = 7
    CANCELLED = 8
    SERVER_REFUSED = 9
    BAD_SERVER_REPLY = 10
    STORAGE = 11
    COUNTER_EXHAUSTED = 12
    INVALID_ARGUMENT = 13
    RATE_LIMITED = 14
    SERVER_UNAVAILABLE = 15
    CREDENTIAL_UNKNOWN = 16


class OrvaneError(Exception):
    """A failed operation.

    Attributes:
        kind: why it failed, for code to branch on.
        code: the kind's stable snake_case name ("network").
        message: what went wrong, written for a person; never branch on it.
        detail: the failure beyond the message, for developers (may be "").
        http_status: the server's HTTP status when a failure was its answer, else 0.
        retry_after: seconds the server asked to wait (rate limits, unavailability), or None.
    """

    kind: int = ErrorKind.NONE

    def __init__(
        self,
        kind: int,
        code: str,
        message: str,
        detail: str = "",
        http_status: int = 0,
        retry_after: Optional[int] = None,
    ) -> None:
        super().__init__(f"{code}: {message}" if code else message)
        # An ErrorKind, or the plain number of a kind a newer library added.
        self.kind = ErrorKind(kind) if kind in ErrorKind._value2member_map_ else kind
        self.code = code
        self.message = message
        self.detail = detail
        self.http_status = http_status
        self.retry_after = retry_after


class UserCancelledError(OrvaneError):
    """The owner declined or cancelled the user check."""

    kind = ErrorKind.USER_CANCELLED


class UserCheckUnavailableError(OrvaneError):
    """No user check could be asked (no terminal, none configured)."""

    kind = ErrorKind.USER_CHECK_UNAVAILABLE


class NoAccountError(OrvaneError):
    """This device has no account to use."""

    kind = ErrorKind.NO_ACCOUNT


class KeyMissingError(OrvaneError):
    """The account's key is not in the key store."""

    kind = ErrorKind.KEY_MISSING


class KeyUnavailableError(OrvaneError):
    """The key exists but cannot be used now."""

    kind = ErrorKind.KEY_UNAVAILABLE


class NetworkError(OrvaneError):
    """The server could not be reached, or the connection failed."""

    kind = ErrorKind.NETWORK


class OperationTimeoutError(OrvaneError, TimeoutError):
    """The operation's deadline, or a request's, passed."""

    kind = ErrorKind.TIMEOUT


class OperationCancelledError(OrvaneError):
    """The application cancelled the operation."""

    kind = ErrorKind.CANCELLED


class ServerRefusedError(OrvaneError):
    """The server answered with a refusal; see http_status."""

    kind = ErrorKind.SERVER_REFUSED


class BadServerReplyError(OrvaneError):
    """The server's answer cannot be used."""

    kind = ErrorKind.BAD_SERVER_REPLY


class StorageError(OrvaneError):
    """The account state or the key store cannot be read or written."""

    kind = ErrorKind.STORAGE


class CounterExhaustedError(OrvaneError):
    """The signature counter is at its end; register again."""

    kind = ErrorKind.COUNTER_EXHAUSTED


class InvalidArgumentError(OrvaneError, ValueError):
    """The call or the configuration cannot be served as given."""

    kind = ErrorKind.INVALID_ARGUMENT


class RateLimitedError(OrvaneError):
    """The server asks to slow down; see retry_after."""

    kind = ErrorKind.RATE_LIMITED


class ServerUnavailableError(OrvaneError):
    """The server cannot serve now; see retry_after."""

    kind = ErrorKind.SERVER_UNAVAILABLE


class CredentialUnknownError(OrvaneError):
    """The server no longer knows this device's credential; register again."""

    kind = ErrorKind.CREDENTIAL_UNKNOWN


ERROR_CLASSES: dict[ErrorKind, type[OrvaneError]] = {
    cls.kind: cls
    for cls in (
        UserCancelledError,
        UserCheckUnavailableError,
        NoAccountError,
        KeyMissingError,
        KeyUnavailableError,
        NetworkError,
        OperationTimeoutError,
        OperationCancelledError,
        ServerRefusedError,
        BadServerReplyError,
        StorageError,
        CounterExhaustedError,
        InvalidArgumentError,
        RateLimitedError,
        ServerUnavailableError,
        CredentialUnknownError,
    )
}


def error_class(kind: int) -> type[OrvaneError]:
    """The exception class of a kind; OrvaneError itself for a kind this package does not know."""
    try:
        return ERROR_CLASSES.get(ErrorKind(kind), OrvaneError)
    except ValueError:
        return OrvaneError
