# SPDX-License-Identifier: Apache-2.0
"""Passwordless sign-in for Python programs, over liborvane's C interface.

::

    import orvane

    with orvane.Client(client_id="my-app", base_url="https://auth.example.com/api",
                       state_directory="/var/lib/myapp/orvane", user_check="terminal") as client:
        if not client.account_status().has_account:
            client.register(username="ann", timeout=30)
        try:
            token = client.login(timeout=30).token
        except orvane.NetworkError:
            retry_later()

liborvane is found through the ORVANE_LIBRARY environment variable (a path to the .so), then
a build folder beside the package, then the system (liborvane.so.0.1).
"""

from .client import (
    Account,
    AccountStatus,
    Client,
    Login,
    Operation,
    Registration,
    RegistrationCode,
    RemoteLoginApproval,
    Replacement,
    UserCheckOutcome,
    error_kind_name,
    version,
)
from .errors import (
    BadServerReplyError,
    CounterExhaustedError,
    CredentialUnknownError,
    ErrorKind,
    InvalidArgumentError,
    KeyMissingError,
    KeyUnavailableError,
    NetworkError,
    NoAccountError,
    OperationCancelledError,
    OperationTimeoutError,
    OrvaneError,
    RateLimitedError,
    ServerRefusedError,
    ServerUnavailableError,
    StorageError,
    UserCancelledError,
    UserCheckUnavailableError,
)

__all__ = [
    "Account",
    "AccountStatus",
    "BadServerReplyError",
    "Client",
    "CounterExhaustedError",
    "CredentialUnknownError",
    "ErrorKind",
    "InvalidArgumentError",
    "KeyMissingError",
    "KeyUnavailableError",
    "Login",
    "NetworkError",
    "NoAccountError",
    "Operation",
    "OperationCancelledError",
    "OperationTimeoutError",
    "OrvaneError",
    "RateLimitedError",
    "Registration",
    "RegistrationCode",
    "RemoteLoginApproval",
    "Replacement",
    "ServerRefusedError",
    "ServerUnavailableError",
    "StorageError",
    "UserCancelledError",
    "UserCheckOutcome",
    "UserCheckUnavailableError",
    "error_kind_name",
    "version",
]
