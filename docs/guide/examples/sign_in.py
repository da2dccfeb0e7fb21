#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The sign-in example in Python: registers this device when it has no account yet, logs in
within a deadline, tells failures apart by their kind, and cancels a remote approval that
nobody wants any more. Run by the tests against the reference server.

    sign_in.py BASE_URL STATE_DIR
"""

import sys

import orvane


def main(base_url: str, state_dir: str) -> int:
    # A script has nobody to ask: it approves every use of the key itself.
    with orvane.Client("example-app", base_url, state_directory=state_dir, user_check="approve") as client:
        try:
            if not client.account_status().has_account:  # a damaged state raises, never "no account"
                client.register(username="example-user", timeout=10)
            client.login(timeout=10)
        except (orvane.NetworkError, orvane.OperationTimeoutError):
            print("the server cannot be reached now; try again later", file=sys.stderr)
            return 1
        except orvane.UserCancelledError:
            print("the owner declined", file=sys.stderr)
            return 1
        except orvane.OrvaneError as e:
            print(f"{e.code}: {e.message}", file=sys.stderr)
            return 1
        print(f"signed in as {client.account_status().username}")

        # A sign-in the person walked away from: cancelled, it ends with kind cancelled
        # (unless it had already ended), and nothing is signed or sent after the cancel.
        with client.start_remote_login("a-session-nobody-wants") as approval:
            approval.cancel()
            try:
                approval.result()
                print("abandoned approval ended: approved")
            except orvane.OrvaneError as e:
                print(f"abandoned approval ended: {e.code}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: sign_in.py BASE_URL STATE_DIR", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
