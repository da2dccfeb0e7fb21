# SPDX-License-Identifier: Apache-2.0
"""The C interface of liborvane (<orvane/orvane_c.h>), declared for ctypes.

Private to the package: the public API is in :mod:`orvane`.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import threading
from typing import Any, Optional

_SONAME = "liborvane.so.0.1"
_TESTING_SONAME = "liborvane-testing.so.0.1"


class LibraryNotFound(OSError):
    """liborvane could not be loaded."""


def _build_tree_candidates(name: str) -> list[str]:
    # In a checkout (python/orvane in the source tree), the libraries its build made for the
    # tests: build/python/lib. An installed package has no such neighbour.
    root = pathlib.Path(__file__).resolve().parent.parent.parent
    if not (root / "CMakeLists.txt").is_file() or not (root / "python" / "orvane").is_dir():
        return []
    return [str(root / "build" / "python" / "lib" / name)]


def _load(env: str, soname: str, short: str, package: str) -> ctypes.CDLL:
    tried: list[str] = []
    explicit = os.environ.get(env)
    candidates = [explicit] if explicit else []
    candidates += _build_tree_candidates(soname)
    found = ctypes.util.find_library(short)
    if found:
        candidates.append(found)
    candidates.append(soname)
    for candidate in candidates:
        if explicit and candidate != explicit and candidate in tried:
            continue
        tried.append(candidate)
        if os.sep in candidate and not os.path.exists(candidate):
            if candidate == explicit:
                raise LibraryNotFound(f"{env}={explicit}: no such file")
            continue
        try:
            return ctypes.CDLL(candidate)
        except OSError as e:
            if candidate == explicit:
                raise LibraryNotFound(f"{env}={explicit}: {e}") from e
    raise LibraryNotFound(
        f"{soname} not found (tried {', '.join(tried)}); install the Debian package {package} or set {env}"
    )


class Config(ctypes.Structure):
    """orvane_client_config."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("client_id", ctypes.c_char_p),
        ("base_url", ctypes.c_char_p),
        ("origin", ctypes.c_char_p),
        ("state_directory", ctypes.c_char_p),
        ("username", ctypes.c_char_p),
        ("user_check_preset", ctypes.c_int),
        ("user_check", ctypes.c_void_p),
        ("user_check_context", ctypes.c_void_p),
        ("log", ctypes.c_void_p),
        ("log_context", ctypes.c_void_p),
        ("ca_file", ctypes.c_char_p),
        ("ca_path", ctypes.c_char_p),
        ("pinned_public_key", ctypes.c_char_p),
        ("allow_insecure_http", ctypes.c_int),
    ]


class CallOptions(ctypes.Structure):
    """orvane_call_options."""

    _fields_ = [("size", ctypes.c_size_t), ("timeout_ms", ctypes.c_int64)]


class RegisterOptions(ctypes.Structure):
    """orvane_register_options."""

    _fields_ = [("size", ctypes.c_size_t), ("username", ctypes.c_char_p), ("code", ctypes.c_char_p)]


class Account(ctypes.Structure):
    """orvane_account."""

    _fields_ = [
        ("origin", ctypes.c_char_p),
        ("username", ctypes.c_char_p),
        ("base_url", ctypes.c_char_p),
        ("client_id", ctypes.c_char_p),
        ("selected", ctypes.c_int),
        ("logged_in", ctypes.c_int),
    ]


USER_CHECK_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)

_P = ctypes.c_void_p
_S = ctypes.c_char_p
_I = ctypes.c_int
_SIZE = ctypes.c_size_t
_I64 = ctypes.c_int64
_OPTS = ctypes.POINTER(CallOptions)
_REG = ctypes.POINTER(RegisterOptions)
_STRS = ctypes.POINTER(ctypes.c_char_p)

_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "orvane_version": (_S, []),
    "orvane_error_kind_name": (_S, [_I]),
    "orvane_client_create": (_P, [ctypes.POINTER(Config)]),
    "orvane_client_destroy": (None, [_P]),
    "orvane_response_destroy": (None, [_P]),
    "orvane_response_success": (_I, [_P]),
    "orvane_response_kind": (_I, [_P]),
    "orvane_response_error_code": (_S, [_P]),
    "orvane_response_error_message": (_S, [_P]),
    "orvane_response_detail": (_S, [_P]),
    "orvane_response_http_status": (_I, [_P]),
    "orvane_response_retry_after": (_I64, [_P]),
    "orvane_response_value": (_S, [_P]),
    "orvane_response_replaced_credential_id": (_S, [_P]),
    "orvane_response_has_account": (_I, [_P]),
    "orvane_response_logged_in": (_I, [_P]),
    "orvane_response_account_count": (_SIZE, [_P]),
    "orvane_response_account": (ctypes.POINTER(Account), [_P, _SIZE]),
    "orvane_operation_cancel": (None, [_P]),
    "orvane_operation_wait": (_P, [_P]),
    "orvane_operation_wait_for": (_P, [_P, _I64]),
    "orvane_operation_destroy": (None, [_P]),
    "orvane_configure": (_P, [_P, _S, _S]),
    "orvane_accounts": (_P, [_P]),
    "orvane_current_account": (_P, [_P]),
    "orvane_account_status": (_P, [_P]),
    "orvane_access_token": (_P, [_P]),
    "orvane_select_account": (_P, [_P, _S, _S]),
    "orvane_logout": (_P, [_P]),
    "orvane_delete_account": (_P, [_P]),
    "orvane_register_with_options_async": (_P, [_P, _REG, _OPTS, _P, _P]),
    "orvane_replace_account_async": (_P, [_P, _REG, _OPTS, _P, _P]),
    "orvane_login_async": (_P, [_P, _OPTS, _P, _P]),
    "orvane_remote_login_async": (_P, [_P, _S, _OPTS, _P, _P]),
    "orvane_approve_remote_login_async": (_P, [_P, _STRS, _STRS, _SIZE, _OPTS, _P, _P]),
    "orvane_registration_code_async": (_P, [_P, _OPTS, _P, _P]),
    "orvane_update_push_token_async": (_P, [_P, _S, _OPTS, _P, _P]),
    "orvane_request_push_device_token_async": (_P, [_P, _OPTS, _P, _P]),
}

_TESTING_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "orvane_fake_server_create": (_P, [_S]),
    "orvane_fake_server_destroy": (None, [_P]),
    "orvane_fake_server_client": (_P, [_P, ctypes.POINTER(Config)]),
    "orvane_fake_server_base_url": (_S, [_P]),
    "orvane_fake_server_fault": (_I, [_P, _S, _I, _I64, _I, _I64]),
    "orvane_fake_server_clear_faults": (None, [_P]),
    "orvane_fake_server_start_remote_login": (_I, [_P, _S, ctypes.c_char_p, _SIZE]),
    "orvane_fake_server_request_count": (_I, [_P, _S]),
}


def _declare(lib: ctypes.CDLL, signatures: dict[str, tuple[Any, list[Any]]]) -> ctypes.CDLL:
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_testing: Optional[ctypes.CDLL] = None


def lib() -> ctypes.CDLL:
    """liborvane, loaded and declared on first use."""
    global _lib
    with _lock:
        if _lib is None:
            _lib = _declare(_load("ORVANE_LIBRARY", _SONAME, "orvane", "liborvane0.1"), _SIGNATURES)
        return _lib


def testing_lib() -> ctypes.CDLL:
    """liborvane-testing (the test kit), loaded on first use after liborvane."""
    global _testing
    lib()
    with _lock:
        if _testing is None:
            _testing = _declare(
                _load("ORVANE_TESTING_LIBRARY", _TESTING_SONAME, "orvane-testing", "liborvane-testing0.1"), _TESTING_SIGNATURES
            )
        return _testing


def text(value: Optional[bytes]) -> str:
    """A C string of the library as str ("" for NULL)."""
    return value.decode("utf-8", "replace") if value else ""


def encode(value: Optional[str]) -> Optional[bytes]:
    """A str for the library; None stays NULL."""
    return None if value is None else value.encode("utf-8")
